# Turns the rig view's page into a C++ source holding it as a byte array.
# Called at build time: cmake -DPAGE=<index.html> -DOUTPUT=<file.cpp> -P embed_view.cmake
file(READ "${PAGE}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUTPUT}" "// Generated from tools/virtual_rig/view/index.html by embed_view.cmake; do not edit.\n"
  "#include <string_view>\n"
  "namespace virtual_rig {\n"
  "namespace { const unsigned char kPage[] = {${bytes}0x00}; }\n"
  "std::string_view RigViewPage() { return {reinterpret_cast<const char*>(kPage), ${size}}; }\n"
  "}  // namespace virtual_rig\n")
