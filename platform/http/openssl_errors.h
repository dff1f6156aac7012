// OpenSSL's error texts, loaded when an error is first turned into text.
//
// OpenSSL loads the texts of all its errors as soon as any thread first
// touches its error queue, which maps several hundred KiB of its pages into
// every process that uses it, though a text is only needed once an error is
// shown.  A process linking this file starts OpenSSL without them; the first
// text loads them all, so every text reads exactly as OpenSSL's own.
#pragma once

#include <string>

namespace http {

// The text OpenSSL gives for a packed error code, e.g.
// "error:0A000086:SSL routines::certificate verify failed".
std::string OpenSSLErrorText(unsigned long code);

// The texts of the errors queued on this thread, oldest first, "; "-joined
// (the queue is emptied); "unknown error" when it is empty.
std::string OpenSSLErrors();

}  // namespace http
