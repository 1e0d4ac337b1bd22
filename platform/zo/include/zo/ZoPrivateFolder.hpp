#pragma once
// Per-user folders that other users must not reach: the notification,
// lock, device and log folders of the stand-ins live in such folders.

#include <string>

namespace zo {

// The user's runtime folder: $XDG_RUNTIME_DIR when set, else
// /tmp/quiral-runtime-<uid> (made private on first use by its callers).
// Windows: "Ostrel/Runtime" in the user's local application data.
std::string ZoUserRuntimeFolder();

// The user's state folder: $XDG_STATE_HOME, else ~/.local/state. Windows:
// "Ostrel/State" in the user's local application data.
std::string ZoUserStateFolder();

// Makes the folder (missing parents too) with mode 0700 and checks it: a
// real folder (not a link), owned by this user, with no access for group or
// others. False with the reason otherwise; nothing is changed on a folder
// that fails the check. Windows: made with its parents and checked to be a
// real folder (no link or junction); the profile's access list keeps it to
// the user.
bool ZoEnsurePrivateFolder(const std::string& path, std::string* why = nullptr);

}  // namespace zo
