// The likely cause of a failed start, in one line a user can act on, from
// the error's code and its nested details (the texts of every cause).
//
//   LikelyCause("ERR_PROXY_SERVER_READ_FAILURE",
//               R"({"message":"failed to read HTTP HEAD response…","cause":{"message":"EOF"}})",
//               {"http://example.com/"})
//   // "the server closed the connection without an answer: it refused the …"
//
// Thread-safety: a pure function.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace wendrowcli {

// "" when nothing in the error points at a cause.
std::string LikelyCause(std::string_view code, std::string_view detailsJSON, const std::vector<std::string>& checkURLs);

}  // namespace wendrowcli
