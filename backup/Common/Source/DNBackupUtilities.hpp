#pragma once
// The backup tree: its root, the files of a backup folder the tools read,
// and the inner manifest of older backups. Shared with the device helper.
#include <string_view>

#include "zo/ZoDictionary.hpp"
#include "zo/ZoString.hpp"

namespace dunmarch {

// <app data>/Sorrindel/Backup, made when missing; kept for the process.
zo::Ref<zo::ZoString> sharedBackupRootDirectory();
zo::Ref<zo::ZoString> manifestPathForBackup(const zo::ZoString* backupFolder);
// The preference "version" of "com.ostrel.Dunmarch", else "1.7"; kept.
zo::Ref<zo::ZoString> backupPreferenceVersion();
// "3.3" when the preference reads older than 1.4, else "6.2"; kept.
zo::Ref<zo::ZoString> currentInnerManifestVersion();
bool isInnerManifestVersionCompatible(const zo::ZoString* version);
// Null when the outer manifest is unusable or its inner one incompatible.
zo::Ref<zo::ZoDictionary> innerManifestFromManifest(const zo::ZoDictionary* manifest);

// Dotted versions compared by integer components, a missing one read as 0,
// so "4.10" is newer than "4.9". Non-digits end a component. <0, 0 or >0.
int compareDottedVersions(std::string_view a, std::string_view b);

// A name that may be one folder below the backup root: not empty, ".", "..",
// no "/", "\", ":" or control character.
bool isPlainFolderName(std::string_view name);

// The leading number of a text as a double (0 when it starts with none).
double leadingDouble(std::string_view text);

// Forgets the kept values (tests only).
void resetBackupUtilitiesForTesting();

}  // namespace dunmarch
