// Node key files: a node's lasting Ed25519 secret key, created once and then loaded at every start.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "vesk/identity.hpp"

namespace quillet::identity {

// Loads the key at `path`, or, when nothing exists there, creates its parent directories and the file (owner-only)
// with a fresh key: written whole beside it, then moved into place without replacing anything, so that the file is
// there complete or not at all. When another process creates the file first, its key is loaded instead.
util::Result<vesk::SecretKey> load_or_create_node_key(const std::filesystem::path& path);

// Reads a key file: 64 hexadecimal digits in either case, surrounding white space ignored. Retries 20 times, 25 ms
// apart, so a file that another process has created but not yet written is read once it is complete.
util::Result<vesk::SecretKey> load_node_secret_key(const std::filesystem::path& path);

// 64 lower-case hexadecimal digits.
std::string key_hex_text(const std::array<std::uint8_t, 32>& bytes);

namespace detail {
// The check of one read of a key file, on its whole content; `shown` names the file in the errors.
util::Result<vesk::SecretKey> parse_node_key_text(std::string_view content, const std::string& shown);
}  // namespace detail

}  // namespace quillet::identity
