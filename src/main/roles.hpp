// The two roles that the command line starts; each runs in the main task until the role ends.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "main/cli.hpp"
#include "util/error.hpp"

namespace quillet::main {

boost::asio::awaitable<util::Result<void>> start_host(const HostArgs& args);
boost::asio::awaitable<util::Result<void>> start_visitor(const VisitorArgs& args);

}  // namespace quillet::main
