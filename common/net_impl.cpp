// Compiles Asio and Beast once for the whole program (they are built with separate compilation).
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
