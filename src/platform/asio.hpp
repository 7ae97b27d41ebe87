#pragma once
// Asio's awaitable, for every file that awaits. Asio 1.74's awaitable.hpp
// uses std::exchange without including <utility>, so a file includes this
// ahead of any other Asio header.

#include <utility>

#include <boost/asio/awaitable.hpp>
