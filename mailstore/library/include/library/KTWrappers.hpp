/*
 * Gives the ID-based exports an object-oriented face shaped like the MAPI interfaces. A caller
 * starts with one of the free functions at the end, gets a wrapper such as a session or an account
 * manager, and reaches stores, folders, messages and tables through its methods. Two counts are in
 * play: AddRef and Release speak for the wrapped object, while m_refCount belongs to the wrapper
 * alone. Constructors and destructors are protected, so wrappers are made through KTWrap and
 * outside code can neither place one on the stack nor delete it. The virtual methods are part of
 * the binary interface, so a new one in the middle shifts the slots that compiled callers rely on.
 */
#pragma once
// Feltrix's wrapper classes: each holds an object ID and a local reference
// count, and calls the plain exported functions with that ID. Object results
// come back as new wrappers of the class that fits them.
#include "library/Feltrix.hpp"

class KTMAPISession;
class KTMAPITable;
class KTMsgStore;
class KTAddrBook;
class KTMAPIFolder;
class KTMessage;
class KTAttach;
class KTMAPIProgress;
class KTProfAdmin;
class KTOlkAccountHelper;
class KTOlkConcreteAccountHelper;
class KTOlkAccountManager;
class KTOlkEnum;
class KTOlkAccount;
class KTStream;
// Named as a friend in each wrapper class, because friendship is not inherited and the protected
// members would otherwise be out of its reach.
struct KTWrap;

class KT_EXPORT KTUnknown {
 public:
  // The copies that the compiler makes for derived classes go through this constructor. The
  // protected destructor means that outside code can create such a copy only with new.
  KTUnknown(const KTUnknown& other);
  KTUnknown& operator=(const KTUnknown& other);
  // The wrapped object's count, as KTUnknownAddRef and KTUnknownRelease give it.
  virtual ULONG AddRef();
  virtual ULONG Release();

 protected:
  // Derived classes inherit this constructor with using, and it keeps its protected access there,
  // so outside code cannot turn a bare ID into a wrapper.
  explicit KTUnknown(ULONG objectId);
  virtual ~KTUnknown();
  // Turns a wrapper argument into the ID that the plain functions take: null gives 0, a wrapper
  // for object 7 gives 7. It has to live here because a derived class may not read m_objectID
  // through a pointer to an unrelated wrapper class, such as a folder reading it from a progress
  // object.
  static ULONG IDOf(const KTUnknown* wrapper) { return wrapper ? wrapper->m_objectID : 0; }
  ULONG m_objectID;

 private:
  friend struct KTWrap;
  void InternalAddRef();
  void InternalRelease();
  // Counts references to this wrapper, not to the object behind m_objectID. The type is the one
  // that the Windows interlocked functions work on.
  volatile LONG m_refCount;
};

class KT_EXPORT KTMAPISession : public KTUnknown {
 public:
  virtual HRESULT GetMsgStoresTable(ULONG flags, KTMAPITable** table);
  virtual HRESULT OpenMsgStore(ULONG_PTR uiParam, ULONG cbEntryID, ENTRYID* entryID, const IID* iface, ULONG flags,
                               KTMsgStore** store);
  virtual HRESULT OpenAddressBook(ULONG_PTR uiParam, const IID* iface, ULONG flags, KTAddrBook** addressBook);
  // The kind of object is known only at run time, so it comes back as the base class. Check
  // objectType before casting it to a folder, message or other wrapper.
  virtual HRESULT OpenEntry(ULONG cbEntryID, ENTRYID* entryID, const IID* iface, ULONG flags, ULONG* objectType,
                            KTUnknown** object);
  virtual HRESULT Logoff(ULONG_PTR uiParam, ULONG flags, ULONG reserved);

 protected:
  friend struct KTWrap;
  using KTUnknown::KTUnknown;
  ~KTMAPISession() override;
};

// Common base of the wrappers whose objects carry properties. Tables, streams and the account
// classes derive from KTUnknown directly and have none of these methods.
class KT_EXPORT KTMAPIProp : public KTUnknown {
 public:
  virtual HRESULT SaveChanges(ULONG flags);
  virtual HRESULT GetProps(SPropTagArray* tags, ULONG flags, ULONG* count, SPropValue** values);
  virtual HRESULT OpenProperty(ULONG tag, const IID* iface, ULONG options, ULONG flags, KTUnknown** object);
  virtual HRESULT SetProps(ULONG count, SPropValue* values);
  virtual HRESULT DeleteProps(SPropTagArray* tags);
  // Maps named properties to tags. The tags are needed before such properties can be passed to
  // GetProps, SetProps or DeleteProps.
  virtual HRESULT GetIDsFromNames(ULONG count, MAPINAMEID** names, ULONG flags, SPropTagArray** tags);

 protected:
  friend struct KTWrap;
  using KTUnknown::KTUnknown;
  ~KTMAPIProp() override;
};

class KT_EXPORT KTMsgStore : public KTMAPIProp {
 public:
  virtual HRESULT CompareEntryIDs(ULONG cb1, ENTRYID* entryID1, ULONG cb2, ENTRYID* entryID2, ULONG flags,
                                  ULONG* result);
  virtual HRESULT OpenEntry(ULONG cbEntryID, ENTRYID* entryID, const IID* iface, ULONG flags, ULONG* objectType,
                            KTUnknown** object);
  virtual HRESULT GetReceiveFolder(WCHAR* messageClass, ULONG flags, ULONG* cbEntryID, ENTRYID** entryID,
                                   WCHAR** explicitClass);

 protected:
  friend struct KTWrap;
  using KTMAPIProp::KTMAPIProp;
  ~KTMsgStore() override;
};

class KT_EXPORT KTAddrBook : public KTMAPIProp {
 public:
  virtual HRESULT OpenEntry(ULONG cbEntryID, ENTRYID* entryID, const IID* iface, ULONG flags, ULONG* objectType,
                            KTUnknown** object);
  virtual HRESULT CompareEntryIDs(ULONG cb1, ENTRYID* entryID1, ULONG cb2, ENTRYID* entryID2, ULONG flags,
                                  ULONG* result);
  virtual HRESULT CreateOneOff(WCHAR* name, WCHAR* addressType, WCHAR* address, ULONG flags, ULONG* cbEntryID,
                               ENTRYID** entryID);
  virtual HRESULT GetPAB(ULONG* cbEntryID, ENTRYID** entryID);

 protected:
  friend struct KTWrap;
  using KTMAPIProp::KTMAPIProp;
  ~KTAddrBook() override;
};

// Holds what folders share with other containers. The address book and the store have their own
// OpenEntry and do not derive from this class.
class KT_EXPORT KTMAPIContainer : public KTMAPIProp {
 public:
  virtual HRESULT GetContentsTable(ULONG flags, KTMAPITable** table);
  virtual HRESULT GetHierarchyTable(ULONG flags, KTMAPITable** table);
  virtual HRESULT OpenEntry(ULONG cbEntryID, ENTRYID* entryID, const IID* iface, ULONG flags, ULONG* objectType,
                            KTUnknown** object);

 protected:
  friend struct KTWrap;
  using KTMAPIProp::KTMAPIProp;
  ~KTMAPIContainer() override;
};

class KT_EXPORT KTMAPIFolder : public KTMAPIContainer {
 public:
  virtual HRESULT CreateMessage(const IID* iface, ULONG flags, KTMessage** message);
  // The destination is another folder wrapper, and the plain function receives it as an ID, as it
  // does progress.
  virtual HRESULT CopyMessages(SBinaryArray* messages, const IID* iface, KTMAPIFolder* destination, ULONG_PTR uiParam,
                               KTMAPIProgress* progress, ULONG flags);
  virtual HRESULT DeleteMessages(SBinaryArray* messages, ULONG_PTR uiParam, KTMAPIProgress* progress, ULONG flags);
  virtual HRESULT CreateFolder(ULONG folderType, WCHAR* name, WCHAR* comment, const IID* iface, ULONG flags,
                               KTMAPIFolder** folder);
  virtual HRESULT CopyFolder(ULONG cbEntryID, ENTRYID* entryID, const IID* iface, KTMAPIFolder* destination,
                             WCHAR* newName, ULONG_PTR uiParam, KTMAPIProgress* progress, ULONG flags);
  virtual HRESULT DeleteFolder(ULONG cbEntryID, ENTRYID* entryID, ULONG_PTR uiParam, KTMAPIProgress* progress,
                               ULONG flags);

 protected:
  friend struct KTWrap;
  using KTMAPIContainer::KTMAPIContainer;
  ~KTMAPIFolder() override;
};

class KT_EXPORT KTMessage : public KTMAPIProp {
 public:
  virtual HRESULT GetAttachmentTable(ULONG flags, KTMAPITable** table);
  virtual HRESULT OpenAttach(ULONG number, const IID* iface, ULONG flags, KTAttach** attach);
  virtual HRESULT CreateAttach(const IID* iface, ULONG flags, ULONG* number, KTAttach** attach);
  virtual HRESULT DeleteAttach(ULONG number, ULONG_PTR uiParam, KTMAPIProgress* progress, ULONG flags);
  virtual HRESULT GetRecipientTable(ULONG flags, KTMAPITable** table);

 protected:
  friend struct KTWrap;
  using KTMAPIProp::KTMAPIProp;
  ~KTMessage() override;
};

// Adds no methods of its own: attachment data is reached through the inherited property methods,
// for example OpenProperty for a stream.
class KT_EXPORT KTAttach : public KTMAPIProp {
 protected:
  friend struct KTWrap;
  using KTMAPIProp::KTMAPIProp;
  ~KTAttach() override;
};

class KT_EXPORT KTMAPITable : public KTUnknown {
 public:
  // In MAPI the column set decides which properties QueryRows returns and in what order, so set it
  // before reading rows.
  virtual HRESULT SetColumns(SPropTagArray* columns, ULONG flags);
  virtual HRESULT QueryColumns(ULONG flags, SPropTagArray** columns);
  virtual HRESULT GetRowCount(ULONG flags, ULONG* count);
  virtual HRESULT QueryRows(LONG rowCount, ULONG flags, SRowSet** rows);

 protected:
  friend struct KTWrap;
  using KTUnknown::KTUnknown;
  ~KTMAPITable() override;
};

class KT_EXPORT KTProfAdmin : public KTUnknown {
 public:
  virtual HRESULT GetProfileTable(ULONG flags, KTMAPITable** table);

 protected:
  friend struct KTWrap;
  using KTUnknown::KTUnknown;
  ~KTProfAdmin() override;
};

class KT_EXPORT KTMAPIProgress : public KTUnknown {
 protected:
  friend struct KTWrap;
  using KTUnknown::KTUnknown;
  ~KTMAPIProgress() override;
};

class KT_EXPORT KTOlkAccountHelper : public KTUnknown {
 protected:
  friend struct KTWrap;
  using KTUnknown::KTUnknown;
  ~KTOlkAccountHelper() override;
};

// The starting point for account work: it is obtained for a profile and a session, and
// QueryAbstractInterface then gives the base type that KTOlkAccountManager::Init accepts.
class KT_EXPORT KTOlkConcreteAccountHelper : public KTOlkAccountHelper {
 public:
  virtual HRESULT QueryAbstractInterface(KTOlkAccountHelper** helper);

 protected:
  friend struct KTWrap;
  using KTOlkAccountHelper::KTOlkAccountHelper;
  ~KTOlkConcreteAccountHelper() override;

 private:
  // Private, so only this class and KTWrap can call it. Outside code uses the free function
  // KTOlkGetConcreteAccountHelper, which has the same parameters.
  static HRESULT GetConcreteAccountHelper(WCHAR* profileName, KTMAPISession* session,
                                          KTOlkConcreteAccountHelper** helper);
};

class KT_EXPORT KTOlkAccountManager : public KTUnknown {
 public:
  // Must succeed before accounts are searched, enumerated or deleted.
  virtual HRESULT Init(KTOlkAccountHelper* helper, ULONG flags);
  virtual HRESULT FindAccount(ULONG property, ACCT_VARIANT* value, KTOlkAccount** account);
  virtual HRESULT DeleteAccount(ULONG number);
  virtual HRESULT EnumerateAccounts(const CLSID* category, const CLSID* type, ULONG flags, KTOlkEnum** accounts);

 protected:
  friend struct KTWrap;
  using KTUnknown::KTUnknown;
  ~KTOlkAccountManager() override;
};

class KT_EXPORT KTOlkEnum : public KTUnknown {
 public:
  virtual HRESULT GetCount(ULONG* count);
  virtual HRESULT Reset();
  // Moves the enumeration on by one account. Go by the result code to detect the end, since no
  // account comes back there.
  virtual HRESULT GetNext(KTOlkAccount** account);

 protected:
  friend struct KTWrap;
  using KTUnknown::KTUnknown;
  ~KTOlkEnum() override;
};

class KT_EXPORT KTOlkAccount : public KTUnknown {
 public:
  // The Windows headers define GetProp and SetProp as macros that depend on UNICODE. With the W
  // written out, the method names are the same in each build.
  virtual HRESULT GetPropW(ULONG property, ACCT_VARIANT* value);
  virtual HRESULT SetPropW(ULONG property, ACCT_VARIANT* value);
  // Takes back text or binary blocks that GetPropW put into a value.
  virtual HRESULT FreeMemory(BYTE* block);
  virtual HRESULT SaveChanges(ULONG flags);

 protected:
  friend struct KTWrap;
  using KTUnknown::KTUnknown;
  ~KTOlkAccount() override;
};

class KT_EXPORT KTStream : public KTUnknown {
 public:
  virtual HRESULT Read(void* buffer, ULONG byteCount, ULONG* bytesRead);
  virtual HRESULT Stat(STATSTG* statistics, ULONG flags);

 protected:
  friend struct KTWrap;
  using KTUnknown::KTUnknown;
  ~KTStream() override;
};

extern "C" {
// These two involve no wrapper classes and have C linkage. The functions after the block hand out
// C++ objects and have C++ linkage.
KT_EXPORT HRESULT KTMAPIInitialize(MAPIINIT_0* init);
KT_EXPORT void KTMAPIUninitialize();
}
KT_EXPORT HRESULT KTMAPILogonEx(ULONG_PTR uiParam, WCHAR* profileName, WCHAR* password, ULONG flags,
                                KTMAPISession** session);
KT_EXPORT HRESULT KTMAPIAdminProfiles(ULONG flags, KTProfAdmin** admin);
KT_EXPORT HRESULT KTOlkGetConcreteAccountHelper(WCHAR* profileName, KTMAPISession* session,
                                                KTOlkConcreteAccountHelper** helper);
KT_EXPORT HRESULT KTOlkGetAccountManager(KTOlkAccountManager** manager);
