// Bounds on decoded documents, shared by the YAML and JSON readers and the
// writers, so that hostile input cannot exhaust the stack of a small task.
#pragma once

namespace configyaml {

// Deepest nesting of lists and mappings accepted.
inline constexpr int kMaxDepth = 256;

}  // namespace configyaml
