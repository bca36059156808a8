// Where the shared public test corpora live.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace nimbet::test {

// The folder named by NIMBET_CORPORA when it is set, otherwise ../shared/corpora
// beside the project (NIMBET_CORPORA_DIR, fixed when the build is configured).
// Tests that need a corpus skip when the folder is absent.
inline std::filesystem::path CorporaRoot() {
  const char* configured = std::getenv("NIMBET_CORPORA");
  if (configured != nullptr && *configured != '\0') return configured;
  return NIMBET_CORPORA_DIR;
}

// The bytes of one corpus file.
inline std::string ReadCorpusFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace nimbet::test
