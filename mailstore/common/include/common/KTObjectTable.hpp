#pragma once
// The object-ID table: MAPI and Outlook objects are named by 32-bit IDs
// (slot + 1, never 0) and never leave the process that opened them. Zombie
// mode (KTMIZombieMode) keeps every registered object alive with one more
// reference, reports calls on objects the caller released, and reports leaks
// at uninitialise.
//
// Besides the slots the table counts the caller's references per ID: 1 at
// registration, one more for each repeat registration or AddRef through the
// table, one less for each Release. An ID whose count reached 0 is never
// handed out again (a new object at the same address gets a new ID), and
// outside zombie mode it is refused like an ID never issued.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "com/com.hpp"

inline constexpr std::uint32_t KTZombieModeOn = 1;
inline constexpr std::uint32_t KTZombieModeStrict = 2;
inline constexpr std::uint32_t KTZombieModeHalt = 4;
inline constexpr std::uint32_t KTZombieModeDetectLeaks = 8;

std::uint32_t KTRegisterObject(IUnknown* object, const char* creationLabel);

// The object of an ID, or null (no object touched) for 0, an ID past the
// table, and, outside zombie mode, an ID whose caller references are all
// released. In zombie mode a released object is reported and still given.
IUnknown* KTZombieWillAccessObject(std::uint32_t id, const char* creationLabel);

// The caller's AddRef and Release through an ID; false for an ID the table
// refuses (as KTZombieWillAccessObject outside zombie mode).
bool KTObjectTableAddCallerReference(std::uint32_t id);
bool KTObjectTableReleaseCallerReference(std::uint32_t id);

// Reads KTMIZombieMode once until the next discard.
void KTZombieInitialize();
void KTZombieInitializeModeComponent(std::uint32_t bit, const char* name, const std::string& lowerCasedValue);
// Zombie mode off and the set-up undone, the tables kept (the wrapper
// classes' uninitialise, before the plain one's leak report).
void KTZombieClearFlags();
// The leak report and clean-up run before MAPIUninitialize.
void _KTZombieDiscardDebuggingInformation();

// "X_Direct" gives "X"; any other text none.
std::optional<std::string> KTZombieStripLabel(const char* label);

std::uint32_t KTZombieFlags();
std::size_t KTObjectTableCapacity();
// The strict-mode count of an ID's zombie entry (for tests); none without one.
std::optional<std::int32_t> KTZombieRelativeCount(std::uint32_t id);
