// Boost.JSON compiled from its sources into the fuzz build, so that the sanitizers and the
// fuzzer's coverage see the parser as well as our code above it.
#include <boost/json/src.hpp>
