// The host is killed (SIGKILL) while its console is editing the configuration file. Every edit replaces the file
// through a temporary file and a rename, so whenever the process dies the file must hold either the version before
// the edit in flight or the one after it: readable, valid, and never a mix. Nothing a killed host leaves behind may
// keep the next start from working.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "config/host_config.hpp"
#include "faults/fault_fixture.hpp"

namespace faults {
namespace {

using quillet::config::HostConfig;
using quillet::config::load_host_config;

struct Model {
  std::vector<std::pair<std::string, std::uint16_t>> services;  // name, target port, in file order
  std::set<std::string> allowed, blocked;                        // identity texts; sorted as the file lists them

  friend bool operator==(const Model&, const Model&) = default;
};

Model model_of(const HostConfig& c) {
  Model m;
  for (const auto& s : c.services) m.services.emplace_back(s.name, s.source_port);
  for (const auto& id : c.allowed_visitors) m.allowed.insert(id.to_string());
  for (const auto& id : c.blocked_visitors) m.blocked.insert(id.to_string());
  return m;
}

// The lists as written must already be in sorted order; a set comparison alone would hide that.
bool lists_sorted(const HostConfig& c) {
  auto texts = [](const std::vector<vesk::EndpointId>& ids) {
    std::vector<std::string> v;
    for (const auto& id : ids) v.push_back(id.to_string());
    return v;
  };
  const auto a = texts(c.allowed_visitors), b = texts(c.blocked_visitors);
  return std::is_sorted(a.begin(), a.end()) && std::is_sorted(b.begin(), b.end());
}

std::string describe(const Model& m) {
  std::string s = "services:";
  for (const auto& [name, port] : m.services) s += " " + name + ":" + std::to_string(port);
  s += " allowed:" + std::to_string(m.allowed.size()) + " blocked:" + std::to_string(m.blocked.size());
  return s;
}

std::vector<std::string> visitor_ids() {
  std::vector<std::string> out;
  for (std::uint8_t i = 1; i <= 4; ++i) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(i);
    out.push_back(vesk::SecretKey::from_bytes(seed).public_id().to_string());
  }
  return out;
}

std::size_t acknowledged(const std::string& out) {
  return count(out, "已创建服务 ") + count(out, "已移除服务 ") + count(out, "已将访客 ");
}

TEST(HostKill, ConfigurationIsOldOrNewAfterEveryKillDuringEdits) {
  TempDir dir;
  const std::string path = dir.file("host.toml");
  const std::string keep = "# hand-written note: the editor must keep this line\n";
  write_file(path, keep + host_config_text(dir, "http://127.0.0.1:9/", {{"web", 8080}}));
  auto first = load_host_config(path);
  ASSERT_TRUE(first.ok()) << first.error().full();
  Model state = model_of(*first);

  const auto ids = visitor_ids();
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));

  constexpr int ROUNDS = 30;
  const auto budget = SANITIZED ? 200s : 120s;
  const auto started = Clock::now();
  int rounds = 0, killed_mid_edit = 0, killed_after_write = 0;
  for (int round = 0; round < ROUNDS && Clock::now() - started < budget; ++round, ++rounds) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto host = start_host(dir, path, /*cli=*/true);
    ASSERT_FALSE(host.link.empty()) << "the host did not start after a kill:\n" << host.process->err();
    ASSERT_TRUE(host.process->wait_for_out("quillet-host> ", START_WAIT)) << host.process->out();

    // A burst of edits, each of which must succeed; the states the file may pass through, in order.
    std::vector<Model> states{state};
    std::string input;
    const int edits = 1 + static_cast<int>(rng() % 6);
    for (int e = 0; e < edits; ++e) {
      Model next = states.back();
      const auto& id = ids[rng() % ids.size()];
      switch (rng() % 6) {
        case 0:
        case 1:
          if (next.services.size() < 8) {
            const std::string name = "s" + std::to_string(round) + "_" + std::to_string(e);
            const auto port = static_cast<std::uint16_t>(1 + rng() % 65535);
            input += "add " + name + " tcp " + std::to_string(port) + "\n";
            next.services.emplace_back(name, port);
            break;
          }
          [[fallthrough]];
        case 2: {
          if (next.services.empty()) continue;
          const auto at = next.services.begin() + static_cast<long>(rng() % next.services.size());
          input += "remove " + at->first + "\n";
          next.services.erase(at);
          break;
        }
        case 3:
          input += "allow " + id + "\n";
          next.blocked.erase(id);
          next.allowed.insert(id);
          break;
        case 4:
          input += "block " + id + "\n";
          next.allowed.erase(id);
          next.blocked.insert(id);
          break;
        default:
          if (rng() % 2) {
            input += "unallow " + id + "\n";
            next.allowed.erase(id);
          } else {
            input += "unblock " + id + "\n";
            next.blocked.erase(id);
          }
          break;
      }
      states.push_back(std::move(next));
    }
    const std::size_t sent = states.size() - 1;
    if (sent == 0) continue;
    host.process->write_stdin(input);

    // Kill after a random number of finished edits and a random moment more, mostly while one is being written.
    const std::size_t wait_for = rng() % sent;
    ASSERT_TRUE(wait_until([&] { return acknowledged(host.process->out()) >= wait_for; }, START_WAIT))
        << host.process->out();
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    host.process->signal(SIGKILL);
    ASSERT_TRUE(host.process->wait_exit(10s).has_value());

    const std::string out = host.process->out();
    ASSERT_EQ(out.find("错误"), std::string::npos) << out;
    const std::size_t acked = acknowledged(out);
    ASSERT_LE(acked, sent);

    const std::string text = read_file(path);
    auto loaded = load_host_config(path);
    ASSERT_TRUE(loaded.ok()) << loaded.error().full() << "\n" << text;
    EXPECT_TRUE(lists_sorted(*loaded)) << text;
    EXPECT_EQ(text.rfind(keep, 0), 0u) << text;
    const Model now = model_of(*loaded);
    // Edits are acknowledged only after their file is in place: the file is at the last acknowledged state, or at
    // the next one when the kill came between the rename and the acknowledgement.
    if (now == states[acked]) {
      if (acked < sent) ++killed_mid_edit;
    } else {
      ASSERT_LT(acked, sent) << "file: " << describe(now) << "\nexpected: " << describe(states[acked]) << "\n" << text;
      ASSERT_EQ(now, states[acked + 1]) << "file: " << describe(now) << "\nexpected: " << describe(states[acked])
                                        << " or " << describe(states[acked + 1]) << "\n" << text;
      ++killed_after_write;
    }
    state = now;
  }
  ASSERT_GE(rounds, 10);

  // The host still starts and edits once more, whatever the killed runs left in the directory.
  auto host = start_host(dir, path, /*cli=*/true);
  ASSERT_FALSE(host.link.empty()) << host.process->err();
  host.process->write_stdin("add final tcp 4242\n");
  ASSERT_TRUE(host.process->wait_for_out("已创建服务 final", START_WAIT)) << host.process->out();
  auto last = load_host_config(path);
  ASSERT_TRUE(last.ok()) << last.error().full();
  EXPECT_EQ(last->services.back().name, "final");

  int leftovers = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    if (entry.path().filename().string().rfind(".host.toml.tmp-", 0) == 0) ++leftovers;
  std::printf("host kills: %d rounds, %d killed with an edit pending, %d between write and acknowledgement, "
              "%d temporary files left behind\n",
              rounds, killed_mid_edit, killed_after_write, leftovers);
}

}  // namespace
}  // namespace faults
