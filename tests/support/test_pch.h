// The headers nearly every controller test includes, precompiled once for all of them: parsing
// GoogleTest, Boost.JSON and the standard library anew cost each test file about a third of its
// compile time. Only third-party and standard headers belong here, so a change to our own code
// never rebuilds it.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>
