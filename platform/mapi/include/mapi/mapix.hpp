/*
 * Lays out the COM interfaces through which a client walks from a logged-on session to stores,
 * folders, messages and attachments, and lists the flags, results, tags and interface IDs those
 * calls use. Tables list what a container holds; the PR_ENTRYID read from a row is handed to an
 * OpenEntry call, which returns the object itself. Edits to messages and attachments are held back
 * until SaveChanges. Objects are released by reference count, while returned buffers go back to
 * the MAPI allocator. Virtual functions are bound by position, so inserting, removing or
 * reordering one shifts the slots after it and sends calls to the wrong function.
 */
#pragma once
// Our declarations of the MAPI interfaces the mail-store calls, in their
// slot order. Slots the mail-store never calls keep their place with the
// parameter shapes they have; the shapes behind them stay opaque.
#include "mapi/mapi.hpp"

// Forward names are enough here because the interfaces pass these types by pointer; several refer
// to one another before their definitions appear.
struct MAPIERROR;
struct SPropProblemArray;
struct SRestriction;
struct SSortOrderSet;
struct ADRLIST;
struct NOTIFICATION;
struct IMAPIAdviseSink;
struct IMAPIProgress;
struct IMAPITable;
struct IMsgStore;
struct IAddrBook;
struct IMessage;
struct IAttach;
struct IMAPIFolder;
struct IProfSect;
struct IMAPIProp;
struct IMsgServiceAdmin;
using BOOKMARK = ULONG_PTR;

// Object types OpenEntry reports.
inline constexpr ULONG MAPI_STORE = 1;
// OpenEntry hands back a plain IUnknown pointer, so the caller compares the reported type with
// these values before casting to a folder, message or other interface.
inline constexpr ULONG MAPI_ADDRBOOK = 2;
inline constexpr ULONG MAPI_FOLDER = 3;
inline constexpr ULONG MAPI_ABCONT = 4;
inline constexpr ULONG MAPI_MESSAGE = 5;
inline constexpr ULONG MAPI_MAILUSER = 6;
inline constexpr ULONG MAPI_ATTACH = 7;
inline constexpr ULONG MAPI_DISTLIST = 8;
inline constexpr ULONG MAPI_PROFSECT = 9;
inline constexpr ULONG MAPI_STATUS = 10;
inline constexpr ULONG MAPI_SESSION = 11;
inline constexpr ULONG MAPI_FORMINFO = 12;

// Flags the fake honours.
inline constexpr ULONG MAPI_UNICODE = 0x80000000u;
inline constexpr ULONG MAPI_CREATE = 0x00000002u;
// Flag bits have meaning per call, not globally: this value, MESSAGE_MOVE, FOLDER_MOVE and
// OPEN_IF_EXISTS are all 1. A flag passed to the wrong method is therefore accepted as something
// else.
inline constexpr ULONG MAPI_MODIFY = 0x00000001u;
inline constexpr ULONG MAPI_USE_DEFAULT = 0x00000040u;
inline constexpr ULONG MESSAGE_MOVE = 0x00000001u;
inline constexpr ULONG FOLDER_MOVE = 0x00000001u;
inline constexpr ULONG COPY_SUBFOLDERS = 0x00000010u;
// Combined with DEL_FOLDERS as 0x8 | 0x4 = 0xC to let DeleteFolder remove a folder that still has
// content.
inline constexpr ULONG DEL_MESSAGES = 0x00000008u;
inline constexpr ULONG DEL_FOLDERS = 0x00000004u;
inline constexpr ULONG OPEN_IF_EXISTS = 0x00000001u;
inline constexpr ULONG FOLDER_GENERIC = 1;
#ifndef _WIN32
inline constexpr ULONG STATFLAG_DEFAULT = 0;
inline constexpr ULONG STATFLAG_NONAME = 1;
inline constexpr ULONG STGTY_STREAM = 2;
#endif

// Results.
inline constexpr HRESULT MAPI_E_NOT_FOUND = static_cast<HRESULT>(0x8004010Fu);
// The 0x8 leading digit sets the sign bit, so these codes are negative as HRESULT and FAILED
// catches them. The cast is needed because the literals don't fit a signed 32-bit value.
inline constexpr HRESULT MAPI_E_LOGON_FAILED = static_cast<HRESULT>(0x80040111u);
inline constexpr HRESULT MAPI_E_NO_SUPPORT = static_cast<HRESULT>(0x80040102u);
inline constexpr HRESULT MAPI_E_INVALID_ENTRYID = static_cast<HRESULT>(0x80040107u);
// Same value as COM's E_NOINTERFACE, so the two can't be told apart by a caller.
inline constexpr HRESULT MAPI_E_INTERFACE_NOT_SUPPORTED = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT MAPI_E_COLLISION = static_cast<HRESULT>(0x80040604u);
inline constexpr HRESULT MAPI_E_HAS_FOLDERS = static_cast<HRESULT>(0x80040609u);
inline constexpr HRESULT MAPI_E_HAS_MESSAGES = static_cast<HRESULT>(0x8004060Au);
inline constexpr HRESULT MAPI_E_NOT_INITIALIZED = static_cast<HRESULT>(0x80040605u);
// A warning, not a failure: the top bit is clear, so SUCCEEDED is true. Code that needs every
// property must still look for PT_ERROR in the values it got.
inline constexpr HRESULT MAPI_W_ERRORS_RETURNED = static_cast<HRESULT>(0x00040380u);

// Property tags the fake computes or its tables show.
inline constexpr ULONG PR_ENTRYID = PROP_TAG(PT_BINARY, 0x0FFF);
// Works out to 0x0FFE0003: the ID in the high half, PT_LONG in the low half.
inline constexpr ULONG PR_OBJECT_TYPE = PROP_TAG(PT_LONG, 0x0FFE);
inline constexpr ULONG PR_DISPLAY_NAME_W = PROP_TAG(PT_UNICODE, 0x3001);
inline constexpr ULONG PR_SUBJECT_W = PROP_TAG(PT_UNICODE, 0x0037);
inline constexpr ULONG PR_MESSAGE_CLASS_W = PROP_TAG(PT_UNICODE, 0x001A);
inline constexpr ULONG PR_DEFAULT_STORE = PROP_TAG(PT_BOOLEAN, 0x3400);
inline constexpr ULONG PR_DEFAULT_PROFILE = PROP_TAG(PT_BOOLEAN, 0x3D04);
inline constexpr ULONG PR_ATTACH_NUM = PROP_TAG(PT_LONG, 0x0E21);
inline constexpr ULONG PR_ATTACH_DATA_BIN = PROP_TAG(PT_BINARY, 0x3701);
// Shares ID 0x3701 with PR_ATTACH_DATA_BIN and differs in type alone: 0x3701000D against
// 0x37010102. The binary form carries file bytes, the object form an embedded message or other
// object, so comparing IDs without types would confuse them.
inline constexpr ULONG PR_ATTACH_DATA_OBJ = PROP_TAG(PT_OBJECT, 0x3701);
inline constexpr ULONG PR_ATTACH_FILENAME_W = PROP_TAG(PT_UNICODE, 0x3704);
inline constexpr ULONG PR_BODY_W = PROP_TAG(PT_UNICODE, 0x1000);
inline constexpr ULONG PR_EMAIL_ADDRESS_W = PROP_TAG(PT_UNICODE, 0x3003);
inline constexpr ULONG PR_ADDRTYPE_W = PROP_TAG(PT_UNICODE, 0x3002);
inline constexpr ULONG PR_RECIPIENT_TYPE = PROP_TAG(PT_LONG, 0x0C15);
// A number the table gives a row, not an identity to keep; PR_ENTRYID is what reopens the object.
inline constexpr ULONG PR_ROWID = PROP_TAG(PT_LONG, 0x3000);
inline constexpr ULONG PR_CONTENT_COUNT = PROP_TAG(PT_LONG, 0x3602);
inline constexpr ULONG PR_SUBFOLDERS = PROP_TAG(PT_BOOLEAN, 0x360A);
inline constexpr ULONG PR_COMMENT_W = PROP_TAG(PT_UNICODE, 0x3004);

#ifndef _WIN32
// Defined here for platforms without the system's declaration; on Windows a second definition
// would clash with it.
inline constexpr IID IID_IStream = {0x0000000C, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
#endif
inline constexpr IID IID_IStorage_Stream = {0x0002032C, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IMessage = {0x00020307, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IMAPITable = {0x00020301, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

#ifndef _WIN32
// IUnknown takes slots 0 to 2, so Read is slot 3 and Write slot 4, and IStream continues at 5.
struct ISequentialStream : IUnknown {
  // A successful call may deliver fewer bytes than asked, as at the end of the stream, so loops
  // must go by the returned count and not by the result alone.
  virtual HRESULT STDMETHODCALLTYPE Read(void* buffer, ULONG count, ULONG* read) = 0;
  virtual HRESULT STDMETHODCALLTYPE Write(const void* buffer, ULONG count, ULONG* written) = 0;

 protected:
  // Protected and non-virtual on purpose: a virtual destructor would add vtable slots and break
  // the layout, and a public one would allow delete through an interface pointer. Release ends the
  // object's life instead.
  ~ISequentialStream() = default;
};

struct IStream : ISequentialStream {
  // The move is signed and relative to the origin: start, current position or end. A zero move
  // from the current position just reports where the stream stands.
  virtual HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER size) = 0;
  // Copies from this stream's current position to the other's and advances both, so rewind first
  // if the whole content is wanted.
  virtual HRESULT STDMETHODCALLTYPE CopyTo(IStream* to, ULARGE_INTEGER count, ULARGE_INTEGER* read,
                                           ULARGE_INTEGER* written) = 0;
  virtual HRESULT STDMETHODCALLTYPE Commit(DWORD flags) = 0;
  virtual HRESULT STDMETHODCALLTYPE Revert() = 0;
  virtual HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER count, DWORD type) = 0;
  virtual HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER count, DWORD type) = 0;
  virtual HRESULT STDMETHODCALLTYPE Stat(STATSTG* statistics, DWORD flags) = 0;
  // The copy shares the same bytes but has its own position, so seeking one leaves the other where
  // it was.
  virtual HRESULT STDMETHODCALLTYPE Clone(IStream** copy) = 0;

 protected:
  ~IStream() = default;
};
#endif

struct IMAPIProgress : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Progress(ULONG value, ULONG count, ULONG total) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetFlags(ULONG* flags) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMax(ULONG* max) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMin(ULONG* min) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetLimits(ULONG* min, ULONG* max, ULONG* flags) = 0;

 protected:
  ~IMAPIProgress() = default;
};

// Base of stores, containers, messages, attachments and the address book. Its methods fill slots 3
// to 13, which puts the first method a derived interface adds at slot 14.
struct IMAPIProp : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetLastError(HRESULT result, ULONG flags, MAPIERROR** error) = 0;
  // Commits pending edits. An attachment has to be saved before its message, and the message after
  // it, or the attachment's changes are lost.
  virtual HRESULT STDMETHODCALLTYPE SaveChanges(ULONG flags) = 0;
  // Values come back in the order of the requested tags, with a PT_ERROR entry for one that can't
  // be supplied, so index n still answers tag n. Null tags ask for all properties. The returned
  // array is one MAPI buffer for the caller to free, and its strings and blobs go with it.
  virtual HRESULT STDMETHODCALLTYPE GetProps(SPropTagArray* tags, ULONG flags, ULONG* count, SPropValue** values) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetPropList(ULONG flags, SPropTagArray** tags) = 0;
  // The way to values too large for GetProps and to object properties. The interface ID picks the
  // form, such as IID_IStream for bytes or IID_IMessage for an embedded message, and the caller
  // must release the result.
  virtual HRESULT STDMETHODCALLTYPE OpenProperty(ULONG tag, const IID* iface, ULONG options, ULONG flags,
                                                 IUnknown** object) = 0;
  // Success of the call doesn't mean that every value was stored: individual refusals are listed
  // in problems, which a caller can omit by passing null.
  virtual HRESULT STDMETHODCALLTYPE SetProps(ULONG count, SPropValue* values, SPropProblemArray** problems) = 0;
  virtual HRESULT STDMETHODCALLTYPE DeleteProps(SPropTagArray* tags, SPropProblemArray** problems) = 0;
  // Copies everything except what is excluded, whereas CopyProps below copies just what is listed.
  // The destination is an untyped pointer, so it must really be of the interface named by iface.
  virtual HRESULT STDMETHODCALLTYPE CopyTo(ULONG excludeCount, const IID* exclude, SPropTagArray* excludeProps,
                                           ULONG_PTR uiParam, IMAPIProgress* progress, const IID* iface,
                                           void* destination, ULONG flags, SPropProblemArray** problems) = 0;
  virtual HRESULT STDMETHODCALLTYPE CopyProps(SPropTagArray* include, ULONG_PTR uiParam, IMAPIProgress* progress,
                                              const IID* iface, void* destination, ULONG flags,
                                              SPropProblemArray** problems) = 0;
  // Tags are passed by address because the call can fill in the list itself when it is given none.
  virtual HRESULT STDMETHODCALLTYPE GetNamesFromIDs(SPropTagArray** tags, GUID* set, ULONG flags, ULONG* count,
                                                    MAPINAMEID*** names) = 0;
  // Maps names to property IDs in the order given; MAPI_CREATE adds unknown names. The returned
  // tags have no type, so the caller supplies one: ID 0x8003 as PT_UNICODE becomes 0x8003001F. The
  // IDs shouldn't be kept as constants, since another store can number the same name differently.
  virtual HRESULT STDMETHODCALLTYPE GetIDsFromNames(ULONG count, MAPINAMEID** names, ULONG flags,
                                                    SPropTagArray** tags) = 0;

 protected:
  ~IMAPIProp() = default;
};

// A cursor over rows. The usual order is SetColumns, then optionally Restrict or SortTable, then
// QueryRows until it returns no rows.
struct IMAPITable : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetLastError(HRESULT result, ULONG flags, MAPIERROR** error) = 0;
  virtual HRESULT STDMETHODCALLTYPE Advise(ULONG mask, IMAPIAdviseSink* sink, ULONG* connection) = 0;
  virtual HRESULT STDMETHODCALLTYPE Unadvise(ULONG connection) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetStatus(ULONG* status, ULONG* type) = 0;
  // Fixes which properties appear in a row and in what order, so later code can index lpProps by
  // position. A missing value still keeps its place as PT_ERROR.
  virtual HRESULT STDMETHODCALLTYPE SetColumns(SPropTagArray* columns, ULONG flags) = 0;
  virtual HRESULT STDMETHODCALLTYPE QueryColumns(ULONG flags, SPropTagArray** columns) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRowCount(ULONG flags, ULONG* count) = 0;
  // Rows is signed and counted from the bookmark. The number really moved can be smaller at either
  // end of the table and is reported through sought.
  virtual HRESULT STDMETHODCALLTYPE SeekRow(BOOKMARK origin, LONG rows, LONG* sought) = 0;
  virtual HRESULT STDMETHODCALLTYPE SeekRowApprox(ULONG numerator, ULONG denominator) = 0;
  virtual HRESULT STDMETHODCALLTYPE QueryPosition(ULONG* row, ULONG* numerator, ULONG* denominator) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindRow(SRestriction* restriction, BOOKMARK origin, ULONG flags) = 0;
  virtual HRESULT STDMETHODCALLTYPE Restrict(SRestriction* restriction, ULONG flags) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateBookmark(BOOKMARK* position) = 0;
  virtual HRESULT STDMETHODCALLTYPE FreeBookmark(BOOKMARK position) = 0;
  virtual HRESULT STDMETHODCALLTYPE SortTable(SSortOrderSet* order, ULONG flags) = 0;
  virtual HRESULT STDMETHODCALLTYPE QuerySortOrder(SSortOrderSet** order) = 0;
  // Reads from the cursor and advances it. Fewer rows than asked for is not proof of the end; an
  // empty set is. Each row's properties are a separate allocation, so free the result with
  // FREEPROWS, because freeing the set alone would leak them.
  virtual HRESULT STDMETHODCALLTYPE QueryRows(LONG count, ULONG flags, SRowSet** rows) = 0;
  virtual HRESULT STDMETHODCALLTYPE Abort() = 0;
  virtual HRESULT STDMETHODCALLTYPE ExpandRow(ULONG cbKey, BYTE* key, ULONG count, ULONG flags, SRowSet** rows,
                                              ULONG* more) = 0;
  virtual HRESULT STDMETHODCALLTYPE CollapseRow(ULONG cbKey, BYTE* key, ULONG flags, ULONG* count) = 0;
  virtual HRESULT STDMETHODCALLTYPE WaitForCompletion(ULONG flags, ULONG timeout, ULONG* status) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCollapseState(ULONG flags, ULONG cbKey, BYTE* key, ULONG* cbState,
                                                     BYTE** state) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetCollapseState(ULONG flags, ULONG cbState, BYTE* state,
                                                     BOOKMARK* position) = 0;

 protected:
  ~IMAPITable() = default;
};

// Adds to the IMAPIProp slots, so Advise is slot 14 and OpenEntry slot 17. IAddrBook has its
// OpenEntry at slot 14 and IMAPIContainer at 16, so the like-named methods aren't interchangeable
// through a wrong cast.
struct IMsgStore : IMAPIProp {
  // The returned connection number is what Unadvise needs to end the notifications.
  virtual HRESULT STDMETHODCALLTYPE Advise(ULONG cbEntryID, ENTRYID* entryID, ULONG mask, IMAPIAdviseSink* sink,
                                           ULONG* connection) = 0;
  virtual HRESULT STDMETHODCALLTYPE Unadvise(ULONG connection) = 0;
  // Use this rather than comparing bytes, since one object can have more than one entry ID.
  virtual HRESULT STDMETHODCALLTYPE CompareEntryIDs(ULONG cb1, ENTRYID* entryID1, ULONG cb2, ENTRYID* entryID2,
                                                    ULONG flags, ULONG* result) = 0;
  // Opens a folder or message by its ID. A zero length with a null ID opens the store's root
  // folder, which is where a walk through the hierarchy starts.
  virtual HRESULT STDMETHODCALLTYPE OpenEntry(ULONG cbEntryID, ENTRYID* entryID, const IID* iface, ULONG flags,
                                              ULONG* objectType, IUnknown** object) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetReceiveFolder(WCHAR* messageClass, ULONG flags, ULONG cbEntryID,
                                                     ENTRYID* entryID) = 0;
  // Finds the folder where incoming messages of a class arrive. The returned entry ID, and the
  // class text if requested, are MAPI buffers the caller frees.
  virtual HRESULT STDMETHODCALLTYPE GetReceiveFolder(WCHAR* messageClass, ULONG flags, ULONG* cbEntryID,
                                                     ENTRYID** entryID, WCHAR** explicitClass) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetReceiveFolderTable(ULONG flags, IMAPITable** table) = 0;
  virtual HRESULT STDMETHODCALLTYPE StoreLogoff(ULONG* flags) = 0;
  virtual HRESULT STDMETHODCALLTYPE AbortSubmit(ULONG cbEntryID, ENTRYID* entryID, ULONG flags) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetOutgoingQueue(ULONG flags, IMAPITable** table) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetLockState(IMessage* message, ULONG state) = 0;
  virtual HRESULT STDMETHODCALLTYPE FinishedMsg(ULONG flags, ULONG cbEntryID, ENTRYID* entryID) = 0;
  virtual HRESULT STDMETHODCALLTYPE NotifyNewMail(NOTIFICATION* notification) = 0;

 protected:
  ~IMsgStore() = default;
};

struct IMAPIContainer : IMAPIProp {
  // Lists messages, while GetHierarchyTable lists subfolders. A full walk needs both for each
  // folder.
  virtual HRESULT STDMETHODCALLTYPE GetContentsTable(ULONG flags, IMAPITable** table) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetHierarchyTable(ULONG flags, IMAPITable** table) = 0;
  virtual HRESULT STDMETHODCALLTYPE OpenEntry(ULONG cbEntryID, ENTRYID* entryID, const IID* iface, ULONG flags,
                                              ULONG* objectType, IUnknown** object) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetSearchCriteria(SRestriction* restriction, SBinaryArray* folders,
                                                      ULONG flags) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetSearchCriteria(ULONG flags, SRestriction** restriction, SBinaryArray** folders,
                                                      ULONG* state) = 0;

 protected:
  ~IMAPIContainer() = default;
};

struct IMAPIFolder : IMAPIContainer {
  // The new message isn't part of the folder's contents until its SaveChanges succeeds, so
  // releasing it earlier discards it.
  virtual HRESULT STDMETHODCALLTYPE CreateMessage(const IID* iface, ULONG flags, IMessage** message) = 0;
  // Copies unless MESSAGE_MOVE is set. Messages are named by an array of entry IDs, and a moved
  // one can get a new ID, so IDs held from before shouldn't be relied on.
  virtual HRESULT STDMETHODCALLTYPE CopyMessages(SBinaryArray* messages, const IID* iface, void* destination,
                                                 ULONG_PTR uiParam, IMAPIProgress* progress, ULONG flags) = 0;
  virtual HRESULT STDMETHODCALLTYPE DeleteMessages(SBinaryArray* messages, ULONG_PTR uiParam,
                                                   IMAPIProgress* progress, ULONG flags) = 0;
  // A sibling with the same name gives MAPI_E_COLLISION unless OPEN_IF_EXISTS is set, in which
  // case the existing folder is opened.
  virtual HRESULT STDMETHODCALLTYPE CreateFolder(ULONG type, WCHAR* name, WCHAR* comment, const IID* iface,
                                                 ULONG flags, IMAPIFolder** folder) = 0;
  // FOLDER_MOVE turns the copy into a move, and COPY_SUBFOLDERS brings the tree below along. A
  // null new name keeps the present one.
  virtual HRESULT STDMETHODCALLTYPE CopyFolder(ULONG cbEntryID, ENTRYID* entryID, const IID* iface,
                                               void* destination, WCHAR* newName, ULONG_PTR uiParam,
                                               IMAPIProgress* progress, ULONG flags) = 0;
  // Without the matching delete flags, a folder with content is refused with MAPI_E_HAS_FOLDERS or
  // MAPI_E_HAS_MESSAGES rather than emptied.
  virtual HRESULT STDMETHODCALLTYPE DeleteFolder(ULONG cbEntryID, ENTRYID* entryID, ULONG_PTR uiParam,
                                                 IMAPIProgress* progress, ULONG flags) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetReadFlags(SBinaryArray* messages, ULONG_PTR uiParam, IMAPIProgress* progress,
                                                 ULONG flags) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMessageStatus(ULONG cbEntryID, ENTRYID* entryID, ULONG flags,
                                                     ULONG* status) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetMessageStatus(ULONG cbEntryID, ENTRYID* entryID, ULONG status, ULONG mask,
                                                     ULONG* old) = 0;
  virtual HRESULT STDMETHODCALLTYPE SaveContentsSort(SSortOrderSet* order, ULONG flags) = 0;
  virtual HRESULT STDMETHODCALLTYPE EmptyFolder(ULONG_PTR uiParam, IMAPIProgress* progress, ULONG flags) = 0;

 protected:
  ~IMAPIFolder() = default;
};

struct IMessage : IMAPIProp {
  virtual HRESULT STDMETHODCALLTYPE GetAttachmentTable(ULONG flags, IMAPITable** table) = 0;
  // Takes the PR_ATTACH_NUM value from an attachment table row, not the row's position. After a
  // deletion the numbers can have gaps: rows 0 and 1 may be attachments 0 and 2.
  virtual HRESULT STDMETHODCALLTYPE OpenAttach(ULONG number, const IID* iface, ULONG flags, IAttach** attach) = 0;
  // Returns the number to reopen the attachment with. It becomes lasting after SaveChanges on the
  // attachment and then on the message.
  virtual HRESULT STDMETHODCALLTYPE CreateAttach(const IID* iface, ULONG flags, ULONG* number, IAttach** attach) = 0;
  // The removal takes hold when the message is saved, so dropping the message unsaved keeps the
  // attachment.
  virtual HRESULT STDMETHODCALLTYPE DeleteAttach(ULONG number, ULONG_PTR uiParam, IMAPIProgress* progress,
                                                 ULONG flags) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRecipientTable(ULONG flags, IMAPITable** table) = 0;
  virtual HRESULT STDMETHODCALLTYPE ModifyRecipients(ULONG flags, ADRLIST* list) = 0;
  virtual HRESULT STDMETHODCALLTYPE SubmitMessage(ULONG flags) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetReadFlag(ULONG flags) = 0;

 protected:
  ~IMessage() = default;
};

// Adds no slots of its own: the content is reached as properties, through the two PR_ATTACH_DATA
// tags.
struct IAttach : IMAPIProp {
 protected:
  ~IAttach() = default;
};

struct IAddrBook : IMAPIProp {
  virtual HRESULT STDMETHODCALLTYPE OpenEntry(ULONG cbEntryID, ENTRYID* entryID, const IID* iface, ULONG flags,
                                              ULONG* objectType, IUnknown** object) = 0;
  virtual HRESULT STDMETHODCALLTYPE CompareEntryIDs(ULONG cb1, ENTRYID* entryID1, ULONG cb2, ENTRYID* entryID2,
                                                    ULONG flags, ULONG* result) = 0;
  virtual HRESULT STDMETHODCALLTYPE Advise(ULONG cbEntryID, ENTRYID* entryID, ULONG mask, IMAPIAdviseSink* sink,
                                           ULONG* connection) = 0;
  virtual HRESULT STDMETHODCALLTYPE Unadvise(ULONG connection) = 0;
  // Builds an entry ID for a recipient who isn't in any address book, from name, address type and
  // address. The result is a MAPI buffer for the caller to free.
  virtual HRESULT STDMETHODCALLTYPE CreateOneOff(WCHAR* name, WCHAR* addressType, WCHAR* address, ULONG flags,
                                                 ULONG* cbEntryID, ENTRYID** entryID) = 0;
  virtual HRESULT STDMETHODCALLTYPE NewEntry(ULONG_PTR uiParam, ULONG flags, ULONG cbContainer, ENTRYID* container,
                                             ULONG cbTemplate, ENTRYID* templ, ULONG* cbNew, ENTRYID** created) = 0;
  virtual HRESULT STDMETHODCALLTYPE ResolveName(ULONG_PTR uiParam, ULONG flags, WCHAR* title, ADRLIST* list) = 0;
  virtual HRESULT STDMETHODCALLTYPE Address(ULONG_PTR* uiParam, void* params, ADRLIST** list) = 0;
  virtual HRESULT STDMETHODCALLTYPE Details(ULONG_PTR* uiParam, void* dismiss, void* context, ULONG cbEntryID,
                                            ENTRYID* entryID, void* callback, void* callbackContext, WCHAR* button,
                                            ULONG flags) = 0;
  virtual HRESULT STDMETHODCALLTYPE RecipOptions(ULONG_PTR uiParam, ULONG flags, void* recipient) = 0;
  virtual HRESULT STDMETHODCALLTYPE QueryDefaultRecipOpt(WCHAR* addressType, ULONG flags, ULONG* count,
                                                         SPropValue** options) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetPAB(ULONG* cbEntryID, ENTRYID** entryID) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetPAB(ULONG cbEntryID, ENTRYID* entryID) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDefaultDir(ULONG* cbEntryID, ENTRYID** entryID) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetDefaultDir(ULONG cbEntryID, ENTRYID* entryID) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetSearchPath(ULONG flags, SRowSet** path) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetSearchPath(ULONG flags, SRowSet* path) = 0;
  virtual HRESULT STDMETHODCALLTYPE PrepareRecips(ULONG flags, SPropTagArray* tags, ADRLIST* recipients) = 0;

 protected:
  ~IAddrBook() = default;
};

// Derives from IUnknown and not IMAPIProp, so GetLastError is slot 3 and GetMsgStoresTable follows
// at once at slot 4. A session has no properties to get or set.
struct IMAPISession : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetLastError(HRESULT result, ULONG flags, MAPIERROR** error) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMsgStoresTable(ULONG flags, IMAPITable** table) = 0;
  // Takes an entry ID from a GetMsgStoresTable row; the row whose PR_DEFAULT_STORE is true is the
  // profile's default store.
  virtual HRESULT STDMETHODCALLTYPE OpenMsgStore(ULONG_PTR uiParam, ULONG cbEntryID, ENTRYID* entryID,
                                                 const IID* iface, ULONG flags, IMsgStore** store) = 0;
  virtual HRESULT STDMETHODCALLTYPE OpenAddressBook(ULONG_PTR uiParam, const IID* iface, ULONG flags,
                                                    IAddrBook** addressBook) = 0;
  virtual HRESULT STDMETHODCALLTYPE OpenProfileSection(const GUID* uid, const IID* iface, ULONG flags,
                                                       IProfSect** section) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetStatusTable(ULONG flags, IMAPITable** table) = 0;
  // Opens an object by ID without the caller choosing its store first, and reports the type so the
  // pointer can be cast.
  virtual HRESULT STDMETHODCALLTYPE OpenEntry(ULONG cbEntryID, ENTRYID* entryID, const IID* iface, ULONG flags,
                                              ULONG* objectType, IUnknown** object) = 0;
  virtual HRESULT STDMETHODCALLTYPE CompareEntryIDs(ULONG cb1, ENTRYID* entryID1, ULONG cb2, ENTRYID* entryID2,
                                                    ULONG flags, ULONG* result) = 0;
  virtual HRESULT STDMETHODCALLTYPE Advise(ULONG cbEntryID, ENTRYID* entryID, ULONG mask, IMAPIAdviseSink* sink,
                                           ULONG* connection) = 0;
  virtual HRESULT STDMETHODCALLTYPE Unadvise(ULONG connection) = 0;
  virtual HRESULT STDMETHODCALLTYPE MessageOptions(ULONG_PTR uiParam, ULONG flags, WCHAR* addressType,
                                                   IMessage* message) = 0;
  virtual HRESULT STDMETHODCALLTYPE QueryDefaultMessageOpt(WCHAR* addressType, ULONG flags, ULONG* count,
                                                           SPropValue** options) = 0;
  virtual HRESULT STDMETHODCALLTYPE EnumAdrTypes(ULONG flags, ULONG* count, WCHAR*** types) = 0;
  virtual HRESULT STDMETHODCALLTYPE QueryIdentity(ULONG* cbEntryID, ENTRYID** entryID) = 0;
  // Ends the session, but the session object still has to be released afterwards.
  virtual HRESULT STDMETHODCALLTYPE Logoff(ULONG_PTR uiParam, ULONG flags, ULONG reserved) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetDefaultStore(ULONG flags, ULONG cbEntryID, ENTRYID* entryID) = 0;
  virtual HRESULT STDMETHODCALLTYPE AdminServices(ULONG flags, IMsgServiceAdmin** admin) = 0;
  virtual HRESULT STDMETHODCALLTYPE ShowForm(ULONG_PTR uiParam, IMsgStore* store, IMAPIFolder* folder,
                                             const IID* iface, ULONG token, IMessage* sent, ULONG flags,
                                             ULONG status, ULONG messageFlags, ULONG access, WCHAR* messageClass) = 0;
  virtual HRESULT STDMETHODCALLTYPE PrepareForm(const IID* iface, IMessage* message, ULONG* token) = 0;

 protected:
  ~IMAPISession() = default;
};

// Works on profiles before any logon. GetProfileTable gives their names, and the one whose
// PR_DEFAULT_PROFILE is true is the default; a name from it can then be passed to MAPILOGONEX.
struct IProfAdmin : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetLastError(HRESULT result, ULONG flags, MAPIERROR** error) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetProfileTable(ULONG flags, IMAPITable** table) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateProfile(WCHAR* name, WCHAR* password, ULONG_PTR uiParam, ULONG flags) = 0;
  virtual HRESULT STDMETHODCALLTYPE DeleteProfile(WCHAR* name, ULONG flags) = 0;
  virtual HRESULT STDMETHODCALLTYPE ChangeProfilePassword(WCHAR* name, WCHAR* oldPassword, WCHAR* newPassword,
                                                          ULONG flags) = 0;
  virtual HRESULT STDMETHODCALLTYPE CopyProfile(WCHAR* oldName, WCHAR* oldPassword, WCHAR* newName,
                                                ULONG_PTR uiParam, ULONG flags) = 0;
  virtual HRESULT STDMETHODCALLTYPE RenameProfile(WCHAR* oldName, WCHAR* oldPassword, WCHAR* newName,
                                                  ULONG_PTR uiParam, ULONG flags) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetDefaultProfile(WCHAR* name, ULONG flags) = 0;
  // Leads to the message services of the named profile, whereas the session's own AdminServices
  // takes no name because it concerns the profile already logged on to.
  virtual HRESULT STDMETHODCALLTYPE AdminServices(WCHAR* name, WCHAR* password, ULONG_PTR uiParam, ULONG flags,
                                                  IMsgServiceAdmin** admin) = 0;

 protected:
  ~IProfAdmin() = default;
};
