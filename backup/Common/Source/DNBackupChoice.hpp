#pragma once
// The tool's own view of the backup tree: its root, the files it reads to
// pick a backup and a protocol version, and the placeholder Info.plist.
#include <cstdint>
#include <istream>
#include <optional>
#include <ostream>
#include <string>

#include "zo/ZoDictionary.hpp"
#include "zo/ZoString.hpp"

namespace dunmarch {

// Action numbers shared by both front ends.
enum DNAction : int {
    DNActionBackup = 1,
    DNActionRestore = 2,
    DNActionChangePassword = 3,
    DNActionExtract = 4,
    DNActionRemove = 5,
    DNActionCreateInfo = 6,
    DNActionInfo = 7,
    DNActionList = 8,
    DNActionCloudBackup = 10,
    DNActionErase = 11,
};

// <app data>/Sorrindel/Backup unless replaced; not created here.
zo::Ref<zo::ZoString> backupRootDirectory();
void setBackupRootDirectory(const zo::ZoString* path);
// Info.plist of the folder, or null when missing or no dictionary.
zo::Ref<zo::ZoDictionary> _backupInfoForIdentifier(const zo::ZoString* folderName);
// Writes {"OstrelDunmarch": true} unless an Info.plist is there.
bool _createPlaceholderInfo(const zo::ZoString* target);

// 1 or 2, from the folder's Status.plist and Manifest.plist.
std::int32_t _backupFormatVersion(const zo::ZoString* folderName);
// The protocol version an action runs with; the preference "Version"
// counts only for a backup.
std::int32_t chooseBackupVersion(int action, const zo::ZoString* source, const zo::ZoString* target);

// Throw std::logic_error on an action number without a rule.
bool _isSourceIdentifierRequired(int action);
bool _isTargetIdentifierRequired(int action, const zo::ZoString* source);

// Lists the backups and asks for one. None when there is nothing to choose
// or input ends; a line that is no number in range asks again.
zo::Ref<zo::ZoString> _chooseSourceIdentifier(std::istream& in, std::ostream& out);

// Forgets the tool's root (tests only).
void resetBackupChoiceForTesting();

}  // namespace dunmarch
