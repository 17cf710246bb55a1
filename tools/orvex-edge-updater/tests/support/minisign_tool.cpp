/*
 * Drives the minisign command line tool for tests and builds encrypted secret keys without it.
 * Commands go through one function that spawns the tool, feeds its standard input and collects its
 * output; on top of it, making keys and signing throw on failure, while verifying turns the exit
 * status into a bool. The encrypting helper rewrites a plain key file with libsodium, so that
 * cheap scrypt limits can be chosen.
 */
#include "support/minisign_tool.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "support/testing.hpp"

extern char** environ;

namespace orvex::testing {

namespace {

// Runs minisign with `args`, `input` on its standard input (a pipe; the
// tool reads passwords from it when it is not a terminal) and its output
// (both streams) into `output` when given; returns its exit status.
int run_minisign_status(std::vector<std::string> args, std::string_view input, std::string* output) {
  // posix_spawn does not search PATH, so this must be a path to the tool.
  args.insert(args.begin(), ORVEX_TEST_MINISIGN);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int in[2];
  int out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
  // A few bytes: they fit the pipe before the tool starts reading.
  if (::write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
    throw std::runtime_error("write to pipe");
  }
  ::close(in[1]);
  // `in[1]` is already closed, so the child does not inherit it and sees end of file after the
  // input. The remaining pipe ends are not close-on-exec; the child closes them itself once they
  // are copied onto its standard streams.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, in[0]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (spawned != 0) throw std::runtime_error("cannot run " ORVEX_TEST_MINISIGN);
  std::string text;
  char buffer[4096];
  // The output is read to its end before waitpid: a tool that filled the pipe would block and
  // never exit if the wait came first. End of file arrives because the parent has closed its own
  // copy of `out[1]`.
  for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (output != nullptr) *output = text;
  // A tool killed by a signal gives a nonzero status too, as in a shell: signal 9 becomes 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs minisign with `args`; throws unless it exits with 0.
void run_minisign(std::vector<std::string> args, std::string_view input = {}) {
  std::string output;
  // `args` is copied, not moved, because the message below still needs it.
  if (run_minisign_status(args, input, &output) != 0) {
    std::string command;
    for (const auto& arg : args) command += arg + " ";
    throw std::runtime_error("failed: " + command + ": " + output);
  }
}

std::vector<unsigned char> decode_base64(const std::string& text) {
  // Four characters hold at most three bytes, so the text's length is more than enough room;
  // `size` then gives the real count.
  std::vector<unsigned char> bytes(text.size());
  size_t size = 0;
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &size, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    throw std::runtime_error("not base64: " + text);
  }
  bytes.resize(size);
  return bytes;
}

std::string encode_base64(const std::vector<unsigned char>& bytes) {
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts a closing NUL, which must not end up in the key file: 158 bytes need
  // 212 characters, and the buffer has 213.
  text.pop_back();
  return text;
}

}  // namespace

std::string MinisignKeyPair::key_id() const {
  const std::string comment = split_lines(read_file(public_key)).at(0);
  // Takes the last word of the comment. Without a space, rfind gives npos, adding 1 wraps to 0,
  // and the whole line is returned.
  return comment.substr(comment.rfind(' ') + 1);
}

std::string MinisignKeyPair::key_line() const { return split_lines(read_file(public_key)).at(1); }

MinisignKeyPair make_minisign_key_pair(const std::filesystem::path& dir, std::string_view name) {
  MinisignKeyPair keys{dir / (std::string(name) + ".pub"), dir / (std::string(name) + ".sec")};
  run_minisign({"-G", "-W", "-f", "-p", keys.public_key.string(), "-s", keys.secret_key.string()});
  return keys;
}

MinisignKeyPair make_minisign_key_pair_with_password(const std::filesystem::path& dir, std::string_view name,
                                                    std::string_view password) {
  MinisignKeyPair keys{dir / (std::string(name) + ".pub"), dir / (std::string(name) + ".sec")};
  const std::string typed = std::string(password) + "\n" + std::string(password) + "\n";
  run_minisign({"-G", "-f", "-p", keys.public_key.string(), "-s", keys.secret_key.string()}, typed);
  return keys;
}

// `keys` must be unencrypted, since its bytes are taken as plain text. In the same `dir`, `name`
// must differ from the name of `keys`, because copy_file refuses to copy a file onto itself.
MinisignKeyPair encrypt_minisign_key_pair(const MinisignKeyPair& keys, const std::filesystem::path& dir,
                                          std::string_view name, std::string_view password) {
  // Key line: "Ed", key derivation ("Sc" for scrypt), checksum ("B2"), salt
  // (32), opslimit and memlimit (8 each, little-endian), then key id (8),
  // secret key (64) and checksum (32), XORed with scrypt's stream.
  if (sodium_init() < 0) throw std::runtime_error("sodium_init");
  std::vector<unsigned char> line = decode_base64(split_lines(read_file(keys.secret_key)).at(1));
  // The fixed offsets below rely on this size: 54 bytes of header (2 + 2 + 2 + 32 + 8 + 8) and 104
  // of secret part (8 + 64 + 32).
  if (line.size() != 158) throw std::runtime_error("unexpected secret key size");
  const std::uint64_t opslimit = crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_MIN;
  const std::uint64_t memlimit = crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_MIN;
  line[2] = 'S';
  line[3] = 'c';
  randombytes_buf(line.data() + 6, 32);
  for (size_t i = 0; i < 8; ++i) {
    // Lowest byte first: a limit of 0x8000 is stored as 00 80 and six zero bytes.
    line[38 + i] = static_cast<unsigned char>(opslimit >> (8 * i));
    line[46 + i] = static_cast<unsigned char>(memlimit >> (8 * i));
  }
  unsigned char* secret = line.data() + 54;
  // The checksum covers the "Ed" bytes, the key id and the secret key in plain form, so it has to
  // be computed before the XOR. A wrong password decrypts to other bytes, which this checksum does
  // not match.
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, 32);
  crypto_generichash_update(&state, line.data(), 2);
  crypto_generichash_update(&state, secret, 72);
  crypto_generichash_final(&state, secret + 72, 32);
  std::vector<unsigned char> stream(104);
  // The salt and limits must be the ones just stored in the header, since a reader derives the
  // same stream from them.
  if (crypto_pwhash_scryptsalsa208sha256(stream.data(), stream.size(), password.data(), password.size(),
                                         line.data() + 6, opslimit, memlimit) != 0) {
    throw std::runtime_error("scrypt");
  }
  // XOR undoes itself, so applying the same stream again decrypts. The checksum is hidden along
  // with the key.
  for (size_t i = 0; i < stream.size(); ++i) secret[i] ^= stream[i];

  MinisignKeyPair encrypted{dir / (std::string(name) + ".pub"), dir / (std::string(name) + ".sec")};
  // The public key is unchanged, so key_id() and key_line() give the same values for both pairs.
  std::filesystem::copy_file(keys.public_key, encrypted.public_key, std::filesystem::copy_options::overwrite_existing);
  write_file(encrypted.secret_key, "untrusted comment: minisign encrypted secret key\n" + encode_base64(line) + "\n");
  return encrypted;
}

// Any nonzero exit counts as not accepted, including a file the tool cannot read; the output tells
// the cases apart. It throws if the tool cannot be started.
bool minisign_verifies(const std::filesystem::path& public_key, const std::filesystem::path& file,
                       const std::filesystem::path& signature, std::string* output) {
  return run_minisign_status({"-V", "-p", public_key.string(), "-m", file.string(), "-x", signature.string()}, {},
                             output) == 0;
}

// The tool gets an empty standard input, so `keys` should have no password: nothing would answer
// the prompt. A failed signing throws.
void minisign_sign(const MinisignKeyPair& keys, const std::filesystem::path& file, const MinisignSignOptions& options) {
  std::vector<std::string> args{"-S", "-s", keys.secret_key.string(), "-m", file.string()};
  if (options.legacy) args.emplace_back("-l");
  if (options.trusted_comment) args.insert(args.end(), {"-t", *options.trusted_comment});
  if (options.output) args.insert(args.end(), {"-x", options.output->string()});
  run_minisign(std::move(args));
}

}  // namespace orvex::testing
