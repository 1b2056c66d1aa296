#include "peer/visitor_attach.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

#include "util/escape.hpp"
#include "util/utf8.hpp"
#include "connections/control.hpp"

namespace quillet::peer {

namespace asio = boost::asio;

namespace {

// The prompt names the service and suggests giving the password in advance next time.
std::string password_prompt(std::string_view name) {
  return fmt::format("服务 {} 需要密码（可用 --password-file {}=<路径> 预先提供）: ", name, name);
}

asio::awaitable<util::Result<std::string>> prompt_password(std::string_view name, ConsoleInput& input,
                                                           ConsoleOutput& output) {
  if (auto w = co_await output.write(password_prompt(name)); !w) co_return std::move(w).error();
  if (auto f = co_await output.flush(); !f) co_return std::move(f).error();
  util::Result<std::optional<std::string>> line = util::Error("no line");
  {
    // Echo comes back however the read ends: a line, the end of input, an error or a cancelled command.
    EchoGuard quiet = input.hide_echo();
    line = co_await input.read_line();
  }
  if (!line) co_return std::move(line).error();
  if (!*line) co_return util::Error("未读取到服务密码");
  // White space off both ends, the line break included.
  std::string_view password = utf8::trim_white_space(**line);
  if (password.empty()) co_return util::Error(fmt::format("服务 {} 的密码不能为空", name));
  co_return std::string(password);
}

}  // namespace

asio::awaitable<util::Result<void>> attach_service(VisitorConsole& console, std::string_view name_view,
                                                   std::optional<std::uint16_t> local_port, ConsoleInput& input,
                                                   ConsoleOutput& output) {
  const std::string name(name_view);
  if (console.attachments.contains(name)) {
    co_return util::Error(fmt::format("服务 {} 已附加，可使用 remap {} <本地端口> 修改端口", name, name));
  }
  auto entry = std::find_if(console.catalogue.begin(), console.catalogue.end(),
                            [&](const auto& d) { return d.name == name; });
  if (entry == console.catalogue.end()) co_return util::Error(fmt::format("房主没有提供所选服务: {}", name));
  const protocol::ServiceDescriptor descriptor = *entry;

  std::string password;
  bool stored = false;
  bool typed = false;
  if (auto p = console.passwords.find(name); p != console.passwords.end()) {
    stored = true;
    password = p->second;
  } else if (descriptor.requires_password) {
    auto read = co_await prompt_password(name, input, output);
    if (!read) co_return std::move(read).error();
    password = std::move(*read);
    typed = true;
  }

  auto attachment = check_attach(descriptor, local_port, password);
  if (!attachment) co_return std::move(attachment).error();
  Attachments candidate = console.attachments;
  candidate.insert_or_assign(name, *attachment);
  const std::vector<MappingRequest> requests = mapping_requests(candidate, console.host_id);
  if (auto ok = check_local_port_conflicts(requests); !ok) co_return ok;

  auto authorized = co_await connections::authorize_selected_services(console.session, attachment_credentials(candidate));
  if (!authorized) {
    // The host refused what the map held: the next attempt asks instead of sending it again.
    if (stored) console.passwords.erase(name);
    co_return util::Error("服务授权失败", std::move(authorized).error());
  }
  console.attachments = std::move(candidate);
  if (typed) console.passwords.insert_or_assign(name, password);

  if (!attachment->password.empty()) {
    auto saved = client_config::set_saved_password(console.client_config, console.host_id, console.relay_url, name,
                                                   attachment->password);
    if (saved) saved = client_config::save_client_config(console.client_config, console.client_config_path);
    if (!saved) {
      auto w = co_await output.write(
          fmt::format("警告: 保存服务密码配置失败: {}\n", util::escape_control(saved.error().full())));
      if (!w) co_return w;
    }
  }
  co_await sync_local_mappings(requests, console.registry);
  if (auto w = co_await output.write(fmt::format("已附加服务 {} -> 127.0.0.1:{}\n", name, attachment->local_port)); !w) {
    co_return w;
  }
  co_return util::Result<void>{};
}

}  // namespace quillet::peer
