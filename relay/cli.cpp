/*
 * Turns the command line into a checked ServerConfig and runs the relay with it until a signal
 * arrives. Parsing binds the options to local variables and checks values one at a time, then
 * copies them into a config and hands that to validate for the rules that span several settings.
 * It writes to the given streams and returns an exit code instead of ending the process. run_relay
 * then drives the server and the signal handling from one event loop on the calling thread.
 */
#include "cli.hpp"

#include <CLI/CLI.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <iostream>

#include "util/log.hpp"
#include "vesk/relay/log_target.hpp"
#include "vesk/core/relay_wire.hpp"

namespace quillet::relay {

namespace ip = boost::asio::ip;
namespace lg = quillet::log;

namespace {

// "ADDR:PORT" with a numeric address ("[v6]:port" for IPv6).
std::optional<ip::tcp::endpoint> parse_listen(const std::string& text) {
  // make_address reads literals only and looks nothing up, so "localhost:3340" gives nullopt.
  // Errors come back as values, which lets this serve as an option check as well as the final
  // conversion.
  auto hp = vesk::relay::split_host_port(text);
  if (!hp.ok()) return std::nullopt;
  boost::system::error_code ec;
  auto addr = ip::make_address(hp->host, ec);
  if (ec) return std::nullopt;
  return ip::tcp::endpoint(addr, hp->port);
}

// The value names already say what is expected; the validators' own type notes would only clutter the help.
CLI::Validator quiet(CLI::Validator v) {
  // Works on a copy, so CLI11's shared validators such as PositiveNumber keep their own
  // descriptions.
  v.description("");
  return v;
}

}  // namespace

CliOutcome parse_command_line(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  CLI::App app{"quillet 中继服务器：为节点转发加密分组，并提供 STUN 地址发现。", "quillet-relay"};
  // CLI11 copies these defaults into an option when it is added, so this has to come before the
  // add_option calls. Giving a single-value option twice is then a usage error.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  // Supplies the starting values that capture_default_str prints, so most defaults in the help
  // follow ServerConfig.
  ServerConfig def;

  std::vector<std::string> listen{"0.0.0.0:3340"};
  std::vector<std::string> hostnames;
  std::string tls_cert, tls_key, stun_advertise;
  bool no_stun = false;
  std::size_t max_frame = def.max_frame, max_clients = def.max_clients, queue_packets = def.queue_packets,
              queue_bytes = def.queue_bytes, total_queue_bytes = def.total_queue_bytes, max_pending = def.max_pending,
              max_clients_per_address = def.max_clients_per_address,
              max_pending_per_address = def.max_pending_per_address;
  double login_rate = def.login_rate, login_burst = def.login_burst;
  // The config holds these as double; whole numbers here keep fractions out of the option and its
  // help. A fractional default would lose its fraction.
  std::uint64_t client_rate = static_cast<std::uint64_t>(def.client_rate),
                client_burst = static_cast<std::uint64_t>(def.client_burst);
  double stun_rate = def.stun_rate;
  // These defaults are set here, not taken from def, and always overwrite the config's timeouts
  // below. Changing them in ServerConfig has no effect on the command line.
  unsigned idle_secs = 60, login_secs = 10;

  app.add_option("--listen", listen,
                 "监听地址 ADDR:PORT（IPv6 写作 [ADDR]:PORT），TCP 与 UDP（STUN）使用同一端口；可重复传入。默认 "
                 "0.0.0.0:3340。")
      ->type_name("ADDR:PORT")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->check([](const std::string& v) { return parse_listen(v) ? std::string() : "需要 ADDR:PORT 形式的数字地址"; });
  app.add_option("--hostname", hostnames,
                 "本中继对外的主机名（客户端登录时签名的主机）；可重复传入。不传时只接受 localhost 与本机各网卡地址。")
      ->type_name("HOST")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_option("--tls-cert", tls_cert, "TLS 证书链文件（PEM）；与 --tls-key 同时给出时启用 TLS，否则使用明文 WebSocket。")
      ->type_name("PATH")
      ->check(quiet(CLI::ExistingFile));
  app.add_option("--tls-key", tls_key, "TLS 私钥文件（PEM）。")->type_name("PATH")->check(quiet(CLI::ExistingFile));
  app.add_flag("--no-stun", no_stun, "不提供 STUN 服务。");
  // Unlike --listen, the host part may be a name: only the HOST:PORT form is checked.
  app.add_option("--stun-advertise", stun_advertise,
                 "登录应答中告知客户端的 STUN 地址 HOST:PORT；默认为客户端所连接的主机与本服务的端口。")
      ->type_name("HOST:PORT")
      ->check([](const std::string& v) {
        return vesk::relay::split_host_port(v).ok() ? std::string() : "需要 HOST:PORT";
      });
  // The upper bound is what fits in the 16-bit max_frame of the server's login answer; validate
  // holds the same range.
  app.add_option("--max-frame", max_frame, "单个 WebSocket 帧的字节上限，超过即断开该客户端。")
      ->type_name("BYTES")
      ->check(quiet(CLI::Range(64, 65535)))
      ->capture_default_str();
  app.add_option("--max-clients", max_clients, "同时连接的客户端数上限。")
      ->type_name("N")
      ->check(quiet(CLI::Range(std::size_t{1}, std::size_t{1'000'000})))
      ->capture_default_str();
  app.add_option("--max-pending", max_pending,
                 "尚未完成登录的连接数上限；已满时断开等待最久的未登录连接，为新连接腾出位置。")
      ->type_name("N")
      ->check(quiet(CLI::Range(std::size_t{1}, std::size_t{1'000'000})))
      ->capture_default_str();
  app.add_option("--max-clients-per-address", max_clients_per_address,
                 "每个来源地址（IPv6 按 /64）同时连接的客户端数上限（含未登录的连接）。同一 NAT 地址后常有许多节点，不宜设得过小。")
      ->type_name("N")
      ->check(quiet(CLI::Range(std::size_t{1}, std::size_t{1'000'000})))
      ->capture_default_str();
  app.add_option("--max-pending-per-address", max_pending_per_address,
                 "每个来源地址（IPv6 按 /64）尚未完成登录的连接数上限。")
      ->type_name("N")
      ->check(quiet(CLI::Range(std::size_t{1}, std::size_t{1'000'000})))
      ->capture_default_str();
  app.add_option("--login-rate", login_rate, "每个来源地址（IPv6 按 /64）每秒可登录的次数，超出时拒绝登录。")
      ->type_name("N")
      ->check(quiet(CLI::PositiveNumber))
      ->capture_default_str();
  app.add_option("--login-burst", login_burst, "每个来源地址可一次连续登录的次数（例如 NAT 后的许多节点在中继重启后同时重连）。")
      ->type_name("N")
      ->check(quiet(CLI::Range(1.0, 1e9)))
      ->capture_default_str();
  app.add_option("--client-rate", client_rate, "每个客户端可发送的字节速率（字节/秒），超出时暂停读取该客户端。")
      ->type_name("BYTES")
      ->check(quiet(CLI::PositiveNumber))
      ->capture_default_str();
  // The comparison with the frame limit has to wait until both options are known. A burst of 1000
  // with --max-frame 2000 passes this check and is refused by validate.
  app.add_option("--client-burst", client_burst, "每个客户端的突发字节数，不得小于帧大小上限。")
      ->type_name("BYTES")
      ->check(quiet(CLI::PositiveNumber))
      ->capture_default_str();
  app.add_option("--idle-timeout", idle_secs, "客户端静默多少秒后断开（客户端每 10 秒发送一次 ping）。")
      ->type_name("SECS")
      ->check(quiet(CLI::Range(1u, 86400u)))
      ->capture_default_str();
  app.add_option("--login-timeout", login_secs, "从建立连接到完成登录的秒数上限。")
      ->type_name("SECS")
      ->check(quiet(CLI::Range(1u, 3600u)))
      ->capture_default_str();
  app.add_option("--queue-packets", queue_packets, "每个目标客户端待发送队列的分组数上限，队列满时丢弃新分组。")
      ->type_name("N")
      ->check(quiet(CLI::Range(std::size_t{1}, std::size_t{1'000'000})))
      ->capture_default_str();
  app.add_option("--queue-bytes", queue_bytes, "每个目标客户端待发送队列的字节上限。")
      ->type_name("BYTES")
      ->check(quiet(CLI::PositiveNumber))
      ->capture_default_str();
  app.add_option("--total-queue-bytes", total_queue_bytes, "所有待发送队列合计的字节上限。")
      ->type_name("BYTES")
      ->check(quiet(CLI::PositiveNumber))
      ->capture_default_str();
  app.add_option("--stun-rate", stun_rate, "每个来源地址（IPv6 按 /64）每秒最多应答的 STUN 请求数。")
      ->type_name("N")
      ->check(quiet(CLI::PositiveNumber))
      ->capture_default_str();

  // Both help requests derive from ParseError, so their handlers must stay ahead of the general
  // one, or --help would end with status 2.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    app.exit(e, out, err);
    return {std::nullopt, 0};
  } catch (const CLI::CallForAllHelp& e) {
    app.exit(e, out, err);
    return {std::nullopt, 0};
  } catch (const CLI::ParseError& e) {
    // exit prints the message and returns CLI11's own code, which is dropped in favour of a fixed
    // 2.
    app.exit(e, out, err);
    return {std::nullopt, 2};
  }

  ServerConfig cfg;
  // The dereference relies on the option's check having already run parse_listen on each value the
  // user gave; the default is a valid literal.
  for (const auto& l : listen) cfg.listen.push_back(*parse_listen(l));
  cfg.hostnames = hostnames;
  cfg.tls_cert_file = tls_cert;
  cfg.tls_key_file = tls_key;
  cfg.stun = !no_stun;
  cfg.stun_advertise = stun_advertise;
  cfg.max_frame = max_frame;
  cfg.max_clients = max_clients;
  cfg.max_pending = max_pending;
  cfg.max_clients_per_address = max_clients_per_address;
  cfg.max_pending_per_address = max_pending_per_address;
  cfg.login_rate = login_rate;
  cfg.login_burst = login_burst;
  cfg.client_rate = static_cast<double>(client_rate);
  cfg.client_burst = static_cast<double>(client_burst);
  cfg.idle_timeout = std::chrono::seconds(idle_secs);
  cfg.login_timeout = std::chrono::seconds(login_secs);
  cfg.queue_packets = queue_packets;
  cfg.queue_bytes = queue_bytes;
  cfg.total_queue_bytes = total_queue_bytes;
  cfg.stun_rate = stun_rate;
  // There is no option for the burst: it is two seconds' worth of replies, raised to the minimum
  // of 1 that validate demands. A rate of 20 gives 40; a rate of 0.2 gives 0.4, hence 1.
  cfg.stun_burst = std::max(1.0, stun_rate * 2);
  // Settings that only make sense together are checked here too, so they are usage errors and not failures.
  if (auto v = validate(cfg); !v.ok()) {
    err << v.error().message() << "\n" << "Run with --help for more information.\n";
    return {std::nullopt, 2};
  }
  return {std::move(cfg), 0};
}

// Returns 0 after help or a normal stop, 2 for a usage error and 1 when the server cannot start.
int run_relay(int argc, const char* const* argv) {
  auto parsed = parse_command_line(argc, argv, std::cout, std::cerr);
  if (!parsed.config) return parsed.exit_code;
  lg::init_from_environment();

  // The hint of 1 tells Asio that a single thread will run this context.
  boost::asio::io_context io(1);
  // Sockets are bound before this returns, so a port in use is reported here; the accept loops it
  // spawns make no progress until io.run.
  auto server = RelayServer::start(io.get_executor(), std::move(*parsed.config));
  if (!server.ok()) {
    std::cerr << server.error().report() << "\n";
    return 1;
  }
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  // The wait fires once, for the first signal. The set stays registered, so a second signal does
  // not kill the process while connections wind down. Capturing server by reference holds because
  // io.run returns before it is destroyed.
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    QLOG_INFO(lg::target::relay, "中继服务正在停止");
    (*server)->stop();
  });
  // Returns once no work is left: the pending signal wait keeps it going, and after stop the
  // closed sockets let the remaining coroutines finish.
  io.run();
  return 0;
}

}  // namespace quillet::relay
