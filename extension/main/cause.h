// The likely cause of a failed start, in one line a user can act on, from
// the error's code and its nested details (the texts of every cause).
//
//   LikelyCause("ERR_PROXY_SERVER_READ_FAILURE",
//               R"({"message":"failed to read HTTP HEAD response…","cause":{"message":"EOF"}})",
//               {.checkURLs = {"http://example.com/"}})
//   // "the server closed the connection without an answer: it refused the …"
//
// Thread-safety: a pure function.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace wendrowcli {

// What the run knows besides the error.
struct CauseHints {
  std::vector<std::string> checkURLs;  // the start's check URLs
  bool awgObfuscation = false;         // an "awg" node that gives obfuscation values
};

// "" when nothing in the error points at a cause.
std::string LikelyCause(std::string_view code, std::string_view detailsJSON, const CauseHints& hints = {});

}  // namespace wendrowcli
