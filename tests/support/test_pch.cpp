// Gives the precompiled test header a target to be built by; nothing links anything from here.
