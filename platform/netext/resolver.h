// The resolver file of the network namespace the process runs in.
//
//   netext::ResolverFile rf(netext::ResolverFile::DefaultPath());
//   rf.Apply({"10.1.1.1", "10.1.1.2"});   // first call keeps a backup
//   rf.Restore();                          // the file exactly as it was
//
// In a named namespace (one listed under /run/netns) the file is
// /etc/netns/<name>/resolv.conf, which `ip netns exec` puts in place of
// /etc/resolv.conf for the programs it starts; otherwise /etc/resolv.conf.
// New files are written beside the namespace's folder (/etc/netns), not in
// it: `ip netns exec` bind-mounts every file it finds in that folder, and
// would pick up a half-written one.
//
// The backup keeps the file's bytes and mode, or that it was a symbolic
// link (and its target), or that it did not exist; Restore puts back exactly
// that, and removes the folders it had to create.
//
// Thread-safety: one object per owner.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/base/errors.h"

namespace netext {

class ResolverFile {
 public:
  // `backupPath`, when given, keeps the backup on disk too, so a run that
  // ended without restoring is mended by the next one: its Apply takes the
  // original from there, and Restore removes it.
  explicit ResolverFile(std::string path, std::string backupPath = "")
      : path_(std::move(path)), backupPath_(std::move(backupPath)) {}
  ~ResolverFile() = default;
  const std::string& path() const { return path_; }

  // The name of the named namespace the process runs in, or empty.
  static std::string CurrentNamespaceName();
  static std::string DefaultPath();
  // Where the on-disk backup of `path` is kept inside `folder`.
  static std::string BackupPathIn(const std::string& folder, const std::string& path);
  // The folder new versions of `path` are written in before they replace
  // it: the parent of a namespace's folder, else the file's own folder.
  static std::string TempFolderFor(const std::string& path);

  // Writes a file naming `servers` (each must be an IP address).
  base::Error Apply(const std::vector<std::string>& servers);
  // Puts the original back; nothing when Apply was never called.
  base::Error Restore();
  bool applied() const { return saved_; }
  // Puts back the original a run that ended without restoring left in the
  // on-disk backup; nothing when there is no backup for this file.
  base::Error RecoverFromBackup();

 private:
  bool loadBackup();
  base::Error storeBackup() const;
  std::string path_;
  std::string backupPath_;
  bool saved_ = false;
  bool existed_ = false;
  bool wasLink_ = false;
  std::string linkTarget_;
  std::string content_;
  unsigned mode_ = 0644;
  std::vector<std::string> createdDirs_;
};

}  // namespace netext
