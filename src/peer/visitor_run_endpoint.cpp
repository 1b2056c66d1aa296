// The visitor run over the real endpoint and the process's standard input and output.
#include "connections/vesk_link.hpp"
#include "peer/visitor_run.hpp"

namespace quillet::peer {

boost::asio::awaitable<util::Result<void>> run_visitor(VisitorRunOptions options) {
  VisitorRunEnvironment environment;
  environment.dialer = connections::make_vesk_dialer(options.endpoint);
  environment.input = [] { return stdin_line_reader(); };
  environment.output = stdout_output();
  co_return co_await run_visitor_with(std::move(environment), std::move(options));
}

}  // namespace quillet::peer
