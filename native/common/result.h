// Result types: fallible core operations return a value or an error value;
// nothing in the core throws for control flow.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace nimbet {

// An error carrying a human-readable message. Messages are the system's own
// texts where callers show them to users; keep them short and fixed.
struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

}  // namespace nimbet
