// Build step of the installed-update test: makes a signing key pair for this
// build folder only and writes
//   <source.cpp>  the update source of the test program (the endpoint given
//                 and the new public key), and
//   <key file>    the key id and secret key the test signs packages with.
// Usage: zelv_make_update_key <source.cpp> <key file> <endpoint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/shell/update_signing.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <source.cpp> <key file> <endpoint>\n", argv[0]);
    return 2;
  }
  const zelv_test::TestKey key;
  const std::string endpoint = argv[3];
  for (char c : endpoint + key.setting())
    if (c == '"' || c == '\\' || c < ' ') {
      std::fprintf(stderr, "the endpoint cannot be written into a C++ string\n");
      return 2;
    }
  std::ofstream source(argv[1], std::ios::trunc);
  source << "// Made by zelv_make_update_key for the installed-update test's program only.\n"
            "#include \"shell/context.hpp\"\n\n"
            "namespace zelv_shell {\n\n"
            "namespace {\n"
            "// Whole arrays, so that the test can find the key in a laid-out program.\n"
            "[[gnu::used]] const char kEndpoint[] = \"" << endpoint << "\";\n"
            "[[gnu::used]] const char kPublicKey[] = \"" << key.setting() << "\";\n"
            "}  // namespace\n\n"
            "UpdateSource update_source() { return {kEndpoint, kPublicKey}; }\n\n"
            "}  // namespace zelv_shell\n";
  std::ofstream kept(argv[2], std::ios::binary | std::ios::trunc);
  kept << key.stored();
  std::filesystem::permissions(argv[2], std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  source.close();
  kept.close();
  if (!source || !kept) {
    std::fprintf(stderr, "cannot write %s or %s\n", argv[1], argv[2]);
    return 1;
  }
  return 0;
}
