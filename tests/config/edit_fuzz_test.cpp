// Random documents built from fragments that stress the layout rules: whatever toml++ accepts must render back
// unchanged, and a services edit must always yield TOML that reads back with exactly the requested services.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "config/host_config_edit.hpp"

namespace quillet::config {
namespace {

// Joins 0 to max_lines - 1 random fragments, each followed by its own line ending: with max_lines
// 8, at most 7 fragments, some of which span several lines themselves. max_lines must be above
// zero, since it is the divisor of the remainder, and fragments must not be empty. The numbers
// come from rng() and % rather than a standard distribution, whose results differ between
// libraries, so a seed gives the same documents on each platform.
std::string random_document(std::mt19937& rng, const std::vector<std::string>& fragments, int max_lines) {
  std::string text;
  const int n = static_cast<int>(rng() % static_cast<unsigned>(max_lines));
  for (int i = 0; i < n; ++i) {
    text += fragments[rng() % fragments.size()];
    text += (rng() % 5 == 0) ? "\r\n" : "\n";
  }
  // Drops the last byte in about a quarter of the documents, so that the final line may have no
  // newline; after "\r\n" this leaves a lone carriage return at the end.
  if (rng() % 4 == 0 && !text.empty()) text.pop_back();
  return text;
}

// toml++ itself decides which texts count: its parse_error is the one outcome read as a refusal,
// and another exception would pass through and fail the test.
bool toml_accepts(const std::string& text) {
  try {
    (void)toml::parse(std::string_view(text), std::string_view{});
    return true;
  } catch (const toml::parse_error&) {
    return false;
  }
}

TEST(EditFuzz, AcceptedTextRoundTrips) {
  const std::vector<std::string> fragments{
      "a = 1", "b = \"x#]\"", "c = '''\n''x'''''", "d = \"\"\"\n\\\"\"\"\"\"", "[t]", "[[arr]]", "[ t2 . \"q\" ]", "# c", "",
      "  ", "e = [\n 1, # c\n 2\n]", "f = {x = 1, y = [1,{z=2}]}", "g = 1979-05-27 07:32:00Z", "h = 1979-05-27",
      "\"k k\".x = 1", "i = -inf", "j = 0b101", "[[arr.sub]]", "l = [] # c", "m = true  # x", "n.o.p = 'v'", "q=1",
      "\t r = 2\t"};
  std::mt19937 rng(12345);
  int accepted = 0;
  for (int iter = 0; iter < 20000; ++iter) {
    const std::string text = random_document(rng, fragments, 8);
    if (!toml_accepts(text)) continue;
    ++accepted;
    const auto doc = TomlDocument::parse(text);
    ASSERT_TRUE(doc.ok()) << text << doc.error().full();
    ASSERT_EQ(doc->render(), text);
  }
  // Rejected texts are skipped above, so this floor keeps the test from passing when hardly a
  // document was compared.
  EXPECT_GT(accepted, 1000);
}

TEST(EditFuzz, ServiceEditsReadBackAsRequested) {
  const std::vector<std::string> fragments{
      "[[services]]", "name = \"web\"", "name = \"ssh\"", "name = 'dns'", "protocol = \"tcp\"", "protocol = {udp = {}}",
      "protocol.both = []", "source_port = 80", "local_port = 8080", "password = \"pw\" # c", "# comment", "", "[other]",
      "x = 1", "[services.protocol]", "tcp = {}", "services = []", "key_path = \"k\"", "allowed_visitors = []",
      "[services.extra]", "y = 2", "  note = 'n'"};
  using protocol::ServiceProtocol;
  const ServiceConfig web{"web", ServiceProtocol::Tcp, 80, 8080, std::nullopt};
  const ServiceConfig ssh{"ssh", ServiceProtocol::Udp, 22, 2222, "pw"};
  const ServiceConfig dns{"dns", ServiceProtocol::Both, 53, 53, std::nullopt};
  const std::vector<std::vector<ServiceConfig>> lists{{}, {web}, {ssh, web}, {dns, ssh, web}, {dns}};
  const auto by_name = [](const ServiceConfig& a, const ServiceConfig& b) { return a.name < b.name; };
  std::mt19937 rng(777);
  int edited = 0;
  for (int iter = 0; iter < 20000; ++iter) {
    const std::string text = random_document(rng, fragments, 14);
    auto doc = TomlDocument::parse(text);
    if (!doc.ok()) continue;
    const auto& list = lists[rng() % lists.size()];
    if (!edit_services(*doc, list).ok()) continue;  // a layout the edit refuses
    ++edited;
    const std::string out = doc->render();
    const auto config = parse_host_config_toml(out);
    ASSERT_TRUE(config.ok()) << "in:\n" << text << "\nout:\n" << out << "\n" << config.error().full();
    // Both sides are sorted by name, so the test does not depend on the order of the tables in the
    // file; names within each requested list are unique, so equal contents sort alike.
    auto got = config->services;
    auto want = list;
    std::sort(got.begin(), got.end(), by_name);
    std::sort(want.begin(), want.end(), by_name);
    ASSERT_EQ(got, want) << "in:\n" << text << "\nout:\n" << out;
  }
  EXPECT_GT(edited, 1000);
}

}  // namespace
}  // namespace quillet::config
