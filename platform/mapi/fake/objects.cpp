#include "objects.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "journal.hpp"

extern "C" SCODE MAPIAllocateBuffer(ULONG size, void** buffer);
extern "C" SCODE MAPIAllocateMore(ULONG size, void* parent, void** buffer);

namespace fakemapi {

namespace {

// Asked of a folder given as a destination: the fake's own folder.
constexpr IID IID_FakeFolder = {0x5F0A1E01, 0x7A11, 0x4C0D, {0x9E, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};

constexpr HRESULT E_OLK_NOT_INITIALIZED = static_cast<HRESULT>(0x800C8002u);
constexpr HRESULT E_ACCT_NOT_FOUND = static_cast<HRESULT>(0x800C8101u);
constexpr HRESULT MAPI_W_PARTIAL_COMPLETION = static_cast<HRESULT>(0x00040680u);

#define NOSUP { return MAPI_E_NO_SUPPORT; }

struct Counted : Live {
  std::atomic<ULONG> refs{1};
  Counted(std::string kind, std::string key) : Live(std::move(kind), std::move(key)) {}
  ULONG count() const override { return refs; }
};

#define COUNTED(Primary, extra)                                              \
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** o) override { \
    if (!o) return E_POINTER;                                                \
    *o = nullptr;                                                            \
    if (riid == IID_IUnknown || (extra)) {                                   \
      *o = static_cast<Primary*>(this);                                      \
      AddRef();                                                              \
      return S_OK;                                                           \
    }                                                                        \
    return E_NOINTERFACE;                                                    \
  }                                                                          \
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }               \
  ULONG STDMETHODCALLTYPE Release() override {                               \
    ULONG n = --refs;                                                        \
    if (n == 0) delete this;                                                 \
    return n;                                                                \
  }

template <class T>
T* allocate(std::size_t n) {
  void* p = nullptr;
  if (MAPIAllocateBuffer(static_cast<ULONG>(n ? n : 1), &p) != S_OK) return nullptr;
  return static_cast<T*>(p);
}

ENTRYID* entryCopy(const Bytes& b, ULONG* cb) {
  auto* p = allocate<BYTE>(b.size());
  std::memcpy(p, b.data(), b.size());
  *cb = static_cast<ULONG>(b.size());
  return reinterpret_cast<ENTRYID*>(p);
}

Val binary(const Bytes& b) {
  Val v;
  v.type = PT_BINARY;
  v.b = b;
  return v;
}
Val number(ULONG type, std::int64_t i) {
  Val v;
  v.type = type;
  v.i = i;
  return v;
}
Val text(const std::u16string& s) {
  Val v;
  v.type = PT_UNICODE;
  v.w = s;
  return v;
}

std::u16string wideOf(const WCHAR* s) {
  std::u16string r;
  if (s)
    for (; *s; ++s) r += static_cast<char16_t>(*s);
  return r;
}

const Val* find(const Props& p, ULONG tag) {
  if (PROP_TYPE(tag) == PT_UNSPECIFIED) {
    for (auto& [t, v] : p)
      if ((t >> 16) == (tag >> 16)) return &v;
    return nullptr;
  }
  auto it = p.find(tag);
  return it == p.end() ? nullptr : &it->second;
}

void putProp(Props& p, ULONG tag, Val v) {
  for (auto it = p.begin(); it != p.end();)
    it = ((it->first >> 16) == (tag >> 16)) ? p.erase(it) : std::next(it);
  v.type = PROP_TYPE(tag);
  p[tag] = std::move(v);
}

std::u16string displayName(const Props& p) {
  if (const Val* v = find(p, PR_DISPLAY_NAME_W)) return v->w;
  return u"";
}

// ---- tables ----

class Table final : public IMAPITable, public Counted {
 public:
  Table(std::string key, std::vector<Props> rows, std::vector<ULONG> columns)
      : Counted("table", std::move(key)), rows_(std::move(rows)), columns_(std::move(columns)) {}
  COUNTED(IMAPITable, riid == IID_IMAPITable)
  HRESULT STDMETHODCALLTYPE GetLastError(HRESULT, ULONG, MAPIERROR**) override NOSUP
  HRESULT STDMETHODCALLTYPE Advise(ULONG, IMAPIAdviseSink*, ULONG*) override NOSUP
  HRESULT STDMETHODCALLTYPE Unadvise(ULONG) override NOSUP
  HRESULT STDMETHODCALLTYPE GetStatus(ULONG* status, ULONG* type) override {
    if (!status || !type) return E_INVALIDARG;
    *status = 0;  // TBLSTAT_COMPLETE
    *type = 1;    // TBLTYPE_SNAPSHOT
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetColumns(SPropTagArray* columns, ULONG) override {
    if (!columns) return E_INVALIDARG;
    columns_.assign(columns->aulPropTag, columns->aulPropTag + columns->cValues);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE QueryColumns(ULONG, SPropTagArray** columns) override {
    if (!columns) return E_INVALIDARG;
    auto* t = allocate<SPropTagArray>(CbNewSPropTagArray(static_cast<ULONG>(columns_.size())));
    t->cValues = static_cast<ULONG>(columns_.size());
    for (std::size_t i = 0; i < columns_.size(); ++i) t->aulPropTag[i] = columns_[i];
    *columns = t;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetRowCount(ULONG, ULONG* count) override {
    if (!count) return E_INVALIDARG;
    *count = static_cast<ULONG>(rows_.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SeekRow(BOOKMARK origin, LONG rows, LONG* sought) override {
    std::int64_t from = origin == 0 ? 0 : origin == 1 ? static_cast<std::int64_t>(position_)
                                                       : static_cast<std::int64_t>(rows_.size());
    std::int64_t to = std::clamp<std::int64_t>(from + rows, 0, static_cast<std::int64_t>(rows_.size()));
    if (sought) *sought = static_cast<LONG>(to - from);
    position_ = static_cast<std::size_t>(to);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SeekRowApprox(ULONG, ULONG) override NOSUP
  HRESULT STDMETHODCALLTYPE QueryPosition(ULONG*, ULONG*, ULONG*) override NOSUP
  HRESULT STDMETHODCALLTYPE FindRow(SRestriction*, BOOKMARK, ULONG) override NOSUP
  HRESULT STDMETHODCALLTYPE Restrict(SRestriction*, ULONG) override NOSUP
  HRESULT STDMETHODCALLTYPE CreateBookmark(BOOKMARK*) override NOSUP
  HRESULT STDMETHODCALLTYPE FreeBookmark(BOOKMARK) override NOSUP
  HRESULT STDMETHODCALLTYPE SortTable(SSortOrderSet*, ULONG) override NOSUP
  HRESULT STDMETHODCALLTYPE QuerySortOrder(SSortOrderSet**) override NOSUP
  HRESULT STDMETHODCALLTYPE QueryRows(LONG count, ULONG, SRowSet** rows) override {
    if (!rows) return E_INVALIDARG;
    std::size_t left = rows_.size() - position_;
    std::size_t n = count > 0 ? std::min<std::size_t>(static_cast<std::size_t>(count), left) : 0;
    auto* set = allocate<SRowSet>(CbNewSRowSet(static_cast<ULONG>(n)));
    set->cRows = static_cast<ULONG>(n);
    for (std::size_t r = 0; r < n; ++r) {
      const Props& row = rows_[position_ + r];
      auto* values = allocate<SPropValue>(sizeof(SPropValue) * (columns_.empty() ? 1 : columns_.size()));
      for (std::size_t c = 0; c < columns_.size(); ++c) {
        if (const Val* v = find(row, columns_[c])) toProp(columns_[c], *v, values[c], values);
        else errorProp(columns_[c], values[c]);
      }
      set->aRow[r] = {0, static_cast<ULONG>(columns_.size()), values};
    }
    position_ += n;
    *rows = set;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Abort() override NOSUP
  HRESULT STDMETHODCALLTYPE ExpandRow(ULONG, BYTE*, ULONG, ULONG, SRowSet**, ULONG*) override NOSUP
  HRESULT STDMETHODCALLTYPE CollapseRow(ULONG, BYTE*, ULONG, ULONG*) override NOSUP
  HRESULT STDMETHODCALLTYPE WaitForCompletion(ULONG, ULONG, ULONG*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetCollapseState(ULONG, ULONG, BYTE*, ULONG*, BYTE**) override NOSUP
  HRESULT STDMETHODCALLTYPE SetCollapseState(ULONG, ULONG, BYTE*, BOOKMARK*) override NOSUP

 private:
  ~Table() override = default;
  std::vector<Props> rows_;
  std::vector<ULONG> columns_;
  std::size_t position_ = 0;
};

HRESULT giveTable(IMAPITable** out, std::string key, std::vector<Props> rows, std::vector<ULONG> columns) {
  if (!out) return E_INVALIDARG;
  *out = new Table(std::move(key), std::move(rows), std::move(columns));
  return S_OK;
}

// ---- streams ----

class Stream final : public IStream, public Counted {
 public:
  Stream(std::string key, Bytes data, std::u16string name)
      : Counted("stream", std::move(key)), data_(std::move(data)), name_(std::move(name)) {}
  COUNTED(IStream, riid == IID_IStream)
  HRESULT STDMETHODCALLTYPE Read(void* buffer, ULONG count, ULONG* read) override {
    if (!buffer && count) return E_INVALIDARG;
    std::size_t n = std::min<std::size_t>(count, data_.size() - position_);
    if (n) std::memcpy(buffer, data_.data() + position_, n);
    position_ += n;
    if (read) *read = static_cast<ULONG>(n);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Write(const void*, ULONG, ULONG*) override { return static_cast<HRESULT>(0x80030005u); }
  HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) override {
    std::int64_t base = origin == 0 ? 0 : origin == 1 ? static_cast<std::int64_t>(position_)
                                                       : static_cast<std::int64_t>(data_.size());
    std::int64_t to = base + move.QuadPart;
    if (origin > 2 || to < 0) return E_INVALIDARG;
    position_ = std::min<std::size_t>(static_cast<std::size_t>(to), data_.size());
    if (position) position->QuadPart = position_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER) override NOSUP
  HRESULT STDMETHODCALLTYPE CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override NOSUP
  HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Revert() override NOSUP
  HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override NOSUP
  HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override NOSUP
  HRESULT STDMETHODCALLTYPE Stat(STATSTG* s, DWORD flags) override {
    if (!s) return E_INVALIDARG;
    std::memset(s, 0, sizeof *s);
    s->type = STGTY_STREAM;
    s->cbSize.QuadPart = data_.size();
    s->mtime = {0x11223344u, 0x01D00000u};
    s->grfMode = 0;  // STGM_READ
    if (!(flags & STATFLAG_NONAME)) {
      auto* n = static_cast<WCHAR*>(CoTaskMemAlloc((name_.size() + 1) * sizeof(WCHAR)));
      std::memcpy(n, name_.c_str(), (name_.size() + 1) * sizeof(WCHAR));
      s->pwcsName = n;
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(IStream**) override NOSUP

 private:
  ~Stream() override = default;
  Bytes data_;
  std::u16string name_;
  std::size_t position_ = 0;
};

// ---- property objects ----

template <class I>
class PropObject : public I, public Counted {
 public:
  PropObject(std::string kind, std::string key) : Counted(std::move(kind), std::move(key)) {}

  HRESULT STDMETHODCALLTYPE GetLastError(HRESULT, ULONG, MAPIERROR**) override NOSUP
  HRESULT STDMETHODCALLTYPE SaveChanges(ULONG) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetProps(SPropTagArray* tags, ULONG, ULONG* count, SPropValue** values) override {
    if (!count || !values) return E_INVALIDARG;
    Props all = props();
    computed(all);
    std::vector<ULONG> want;
    if (tags) want.assign(tags->aulPropTag, tags->aulPropTag + tags->cValues);
    else
      for (auto& [t, v] : all) want.push_back(t);
    auto* out = allocate<SPropValue>(sizeof(SPropValue) * (want.empty() ? 1 : want.size()));
    bool missing = false;
    for (std::size_t i = 0; i < want.size(); ++i) {
      if (const Val* v = find(all, want[i])) {
        toProp(want[i], *v, out[i], out);
      } else {
        errorProp(want[i], out[i]);
        missing = true;
      }
    }
    *count = static_cast<ULONG>(want.size());
    *values = out;
    return missing ? MAPI_W_ERRORS_RETURNED : S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetPropList(ULONG, SPropTagArray** tags) override {
    if (!tags) return E_INVALIDARG;
    Props all = props();
    computed(all);
    auto* t = allocate<SPropTagArray>(CbNewSPropTagArray(static_cast<ULONG>(all.size())));
    t->cValues = 0;
    for (auto& [tag, v] : all) t->aulPropTag[t->cValues++] = tag;
    *tags = t;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OpenProperty(ULONG tag, const IID* iface, ULONG, ULONG flags, IUnknown** object) override {
    if (!iface || !object) return E_INVALIDARG;
    *object = nullptr;
    return openProperty(tag, *iface, flags, object);
  }
  HRESULT STDMETHODCALLTYPE SetProps(ULONG count, SPropValue* values, SPropProblemArray** problems) override {
    if (problems) *problems = nullptr;
    if (count && !values) return E_INVALIDARG;
    for (ULONG i = 0; i < count; ++i) {
      ULONG type = PROP_TYPE(values[i].ulPropTag);
      if (type == PT_ERROR || type == PT_UNSPECIFIED) continue;
      putProp(props(), values[i].ulPropTag, fromProp(values[i]));
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE DeleteProps(SPropTagArray* tags, SPropProblemArray** problems) override {
    if (problems) *problems = nullptr;
    if (!tags) return E_INVALIDARG;
    for (ULONG i = 0; i < tags->cValues; ++i)
      for (auto it = props().begin(); it != props().end();)
        it = ((it->first >> 16) == (tags->aulPropTag[i] >> 16)) ? props().erase(it) : std::next(it);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CopyTo(ULONG, const IID*, SPropTagArray*, ULONG_PTR, IMAPIProgress*, const IID*, void*,
                                   ULONG, SPropProblemArray**) override NOSUP
  HRESULT STDMETHODCALLTYPE CopyProps(SPropTagArray*, ULONG_PTR, IMAPIProgress*, const IID*, void*, ULONG,
                                      SPropProblemArray**) override NOSUP
  HRESULT STDMETHODCALLTYPE GetNamesFromIDs(SPropTagArray**, GUID*, ULONG, ULONG*, MAPINAMEID***) override NOSUP
  HRESULT STDMETHODCALLTYPE GetIDsFromNames(ULONG count, MAPINAMEID** names, ULONG flags,
                                            SPropTagArray** tags) override {
    World* w = world();
    if (!w) return MAPI_E_NOT_INITIALIZED;
    if (!tags || !count || !names) return E_INVALIDARG;
    auto* t = allocate<SPropTagArray>(CbNewSPropTagArray(count));
    t->cValues = count;
    bool missing = false;
    for (ULONG i = 0; i < count; ++i) {
      const MAPINAMEID* n = names[i];
      if (!n || !n->lpguid || (n->ulKind == MNID_STRING && !n->Kind.lpwstrName)) {
        MAPIFreeBufferLocal(t);
        return E_INVALIDARG;
      }
      std::size_t k = 0;
      for (; k < w->named.size(); ++k) {
        const NamedProperty& p = w->named[k];
        if (p.set == *n->lpguid && p.kind == n->ulKind &&
            (n->ulKind == MNID_ID ? p.id == n->Kind.lID : p.name == wideOf(n->Kind.lpwstrName)))
          break;
      }
      if (k == w->named.size()) {
        if (!(flags & MAPI_CREATE)) {
          t->aulPropTag[i] = PROP_TAG(PT_ERROR, 0);
          missing = true;
          continue;
        }
        NamedProperty p;
        p.set = *n->lpguid;
        p.kind = n->ulKind;
        if (n->ulKind == MNID_ID) p.id = n->Kind.lID;
        else p.name = wideOf(n->Kind.lpwstrName);
        w->named.push_back(p);
      }
      t->aulPropTag[i] = PROP_TAG(PT_UNSPECIFIED, static_cast<ULONG>(0x8000 + k));
    }
    *tags = t;
    return missing ? MAPI_W_ERRORS_RETURNED : S_OK;
  }

 protected:
  virtual Props& props() = 0;
  virtual void computed(Props&) {}
  virtual HRESULT openProperty(ULONG tag, const IID& iface, ULONG, IUnknown** object) {
    if (iface == IID_IStream || iface == IID_IStorage_Stream) {
      const Val* v = find(props(), tag);
      if (!v) return MAPI_E_NOT_FOUND;
      Bytes data;
      if (v->type == PT_BINARY) data = v->b;
      else if (v->type == PT_UNICODE)
        for (char16_t c : v->w) {
          data.push_back(static_cast<std::uint8_t>(c & 0xFF));
          data.push_back(static_cast<std::uint8_t>(c >> 8));
        }
      else if (v->type == PT_STRING8) data.assign(v->a.begin(), v->a.end());
      else return MAPI_E_NO_SUPPORT;
      char name[16];
      std::snprintf(name, sizeof name, "0x%08X", static_cast<unsigned>(tag));
      *object = static_cast<IStream*>(new Stream(Live::key, std::move(data), wide(name)));
      return S_OK;
    }
    if (iface == IID_IMAPITable) {
      IMAPITable* t = nullptr;
      giveTable(&t, Live::key, {}, {});
      *object = t;
      return S_OK;
    }
    return MAPI_E_INTERFACE_NOT_SUPPORTED;
  }
  static void MAPIFreeBufferLocal(void* p);
};

extern "C" ULONG MAPIFreeBuffer(void* buffer);
template <class I>
void PropObject<I>::MAPIFreeBufferLocal(void* p) {
  MAPIFreeBuffer(p);
}

#define PROP_COUNTED(Primary, extra)                                         \
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** o) override { \
    if (!o) return E_POINTER;                                                \
    *o = nullptr;                                                            \
    if (riid == IID_IUnknown || (extra)) {                                   \
      *o = static_cast<Primary*>(this);                                      \
      AddRef();                                                              \
      return S_OK;                                                           \
    }                                                                        \
    return E_NOINTERFACE;                                                    \
  }                                                                          \
  ULONG STDMETHODCALLTYPE AddRef() override { return ++this->refs; }         \
  ULONG STDMETHODCALLTYPE Release() override {                               \
    ULONG n = --this->refs;                                                  \
    if (n == 0) delete this;                                                 \
    return n;                                                                \
  }

std::vector<Props> folderRows(const Folder& f);
std::vector<Props> messageRows(const Folder& f);
std::shared_ptr<Folder> copyFolder(const Folder& from, World& w, Folder* parent, Store* store, bool subfolders);
std::shared_ptr<Message> copyMessage(const Message& from, World& w);

class MessageObject;
IUnknown* openMessage(const std::shared_ptr<Message>& m);

class MailUser final : public PropObject<IMAPIProp> {
 public:
  MailUser(std::string key, Props p) : PropObject("mailuser", std::move(key)), p_(std::move(p)) {}
  PROP_COUNTED(IMAPIProp, false)

 private:
  ~MailUser() override = default;
  Props& props() override { return p_; }
  void computed(Props& all) override {
    if (!find(all, PR_OBJECT_TYPE)) all[PR_OBJECT_TYPE] = number(PT_LONG, MAPI_MAILUSER);
  }
  Props p_;
};

class AttachObject final : public PropObject<IAttach> {
 public:
  AttachObject(std::string owner, std::shared_ptr<Attach> a)
      : PropObject("attach", owner + "/" + std::to_string(a->number)), a_(std::move(a)), owner_(std::move(owner)) {}
  PROP_COUNTED(IAttach, false)

 private:
  ~AttachObject() override = default;
  Props& props() override { return a_->props; }
  void computed(Props& all) override {
    all[PR_ATTACH_NUM] = number(PT_LONG, a_->number);
    all[PR_OBJECT_TYPE] = number(PT_LONG, MAPI_ATTACH);
  }
  HRESULT openProperty(ULONG tag, const IID& iface, ULONG flags, IUnknown** object) override {
    if ((tag >> 16) == (PR_ATTACH_DATA_OBJ >> 16) && iface == IID_IMessage) {
      if (!a_->embedded) {
        if (!(flags & MAPI_CREATE)) return MAPI_E_NOT_FOUND;
        a_->embedded = std::make_shared<Message>();
        a_->embedded->key = owner_ + "/" + std::to_string(a_->number) + "/embedded";
      }
      *object = openMessage(a_->embedded);
      return S_OK;
    }
    return PropObject::openProperty(tag, iface, flags, object);
  }
  std::shared_ptr<Attach> a_;
  std::string owner_;
};

class MessageObject final : public PropObject<IMessage> {
 public:
  explicit MessageObject(std::shared_ptr<Message> m) : PropObject("message", m->key), m_(std::move(m)) {}
  PROP_COUNTED(IMessage, riid == IID_IMessage)
  HRESULT STDMETHODCALLTYPE SaveChanges(ULONG) override {
    m_->saved = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetAttachmentTable(ULONG, IMAPITable** table) override {
    std::vector<Props> rows;
    for (auto& a : m_->attachments) {
      Props p = a->props;
      p[PR_ATTACH_NUM] = number(PT_LONG, a->number);
      rows.push_back(std::move(p));
    }
    return giveTable(table, m_->key + "/attachments", std::move(rows), {PR_ATTACH_NUM, PR_ATTACH_FILENAME_W});
  }
  HRESULT STDMETHODCALLTYPE OpenAttach(ULONG number, const IID*, ULONG, IAttach** attach) override {
    if (!attach) return E_INVALIDARG;
    for (auto& a : m_->attachments)
      if (a->number == number) {
        *attach = new AttachObject(m_->key, a);
        return S_OK;
      }
    return MAPI_E_NOT_FOUND;
  }
  HRESULT STDMETHODCALLTYPE CreateAttach(const IID*, ULONG, ULONG* number, IAttach** attach) override {
    if (!number || !attach) return E_INVALIDARG;
    auto a = std::make_shared<Attach>();
    a->number = m_->nextAttach++;
    m_->attachments.push_back(a);
    *number = a->number;
    *attach = new AttachObject(m_->key, a);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE DeleteAttach(ULONG number, ULONG_PTR, IMAPIProgress* progress, ULONG) override {
    auto& at = m_->attachments;
    auto it = std::find_if(at.begin(), at.end(), [&](auto& a) { return a->number == number; });
    if (it == at.end()) return MAPI_E_NOT_FOUND;
    at.erase(it);
    if (progress) progress->Progress(1, 1, 1);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetRecipientTable(ULONG, IMAPITable** table) override {
    std::vector<Props> rows;
    for (std::size_t i = 0; i < m_->recipients.size(); ++i) {
      Props p = m_->recipients[i];
      p[PR_ROWID] = number(PT_LONG, static_cast<std::int64_t>(i));
      rows.push_back(std::move(p));
    }
    return giveTable(table, m_->key + "/recipients", std::move(rows),
                     {PR_ROWID, PR_DISPLAY_NAME_W, PR_EMAIL_ADDRESS_W, PR_RECIPIENT_TYPE});
  }
  HRESULT STDMETHODCALLTYPE ModifyRecipients(ULONG, ADRLIST*) override NOSUP
  HRESULT STDMETHODCALLTYPE SubmitMessage(ULONG) override NOSUP
  HRESULT STDMETHODCALLTYPE SetReadFlag(ULONG) override NOSUP

 private:
  ~MessageObject() override = default;
  Props& props() override { return m_->props; }
  void computed(Props& all) override {
    all[PR_ENTRYID] = binary(entryId('M', m_->key));
    all[PR_OBJECT_TYPE] = number(PT_LONG, MAPI_MESSAGE);
  }
  std::shared_ptr<Message> m_;
};

IUnknown* openMessage(const std::shared_ptr<Message>& m) { return static_cast<IMessage*>(new MessageObject(m)); }

class FolderObject final : public PropObject<IMAPIFolder> {
 public:
  explicit FolderObject(std::shared_ptr<Folder> f) : PropObject("folder", f->key), f_(std::move(f)) {}
  PROP_COUNTED(IMAPIFolder, riid == IID_FakeFolder)
  Folder& node() { return *f_; }

  HRESULT STDMETHODCALLTYPE GetContentsTable(ULONG, IMAPITable** table) override {
    return giveTable(table, f_->key + "/contents", messageRows(*f_), {PR_ENTRYID, PR_SUBJECT_W, PR_MESSAGE_CLASS_W});
  }
  HRESULT STDMETHODCALLTYPE GetHierarchyTable(ULONG, IMAPITable** table) override {
    return giveTable(table, f_->key + "/hierarchy", folderRows(*f_),
                     {PR_ENTRYID, PR_DISPLAY_NAME_W, PR_CONTENT_COUNT, PR_SUBFOLDERS});
  }
  HRESULT STDMETHODCALLTYPE OpenEntry(ULONG cb, ENTRYID* entry, const IID*, ULONG, ULONG* type,
                                      IUnknown** object) override;
  HRESULT STDMETHODCALLTYPE SetSearchCriteria(SRestriction*, SBinaryArray*, ULONG) override NOSUP
  HRESULT STDMETHODCALLTYPE GetSearchCriteria(ULONG, SRestriction**, SBinaryArray**, ULONG*) override NOSUP
  HRESULT STDMETHODCALLTYPE CreateMessage(const IID*, ULONG, IMessage** message) override {
    World* w = world();
    if (!w) return MAPI_E_NOT_INITIALIZED;
    if (!message) return E_INVALIDARG;
    auto m = std::make_shared<Message>();
    m->key = w->newKey();
    m->saved = false;
    f_->messages.push_back(m);
    *message = new MessageObject(m);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CopyMessages(SBinaryArray* list, const IID*, void* destination, ULONG_PTR,
                                         IMAPIProgress* progress, ULONG flags) override;
  HRESULT STDMETHODCALLTYPE DeleteMessages(SBinaryArray* list, ULONG_PTR, IMAPIProgress* progress,
                                           ULONG) override {
    if (!list) return E_INVALIDARG;
    bool partial = false;
    for (ULONG i = 0; i < list->cValues; ++i) {
      char kind;
      std::string key;
      auto& ms = f_->messages;
      auto it = ms.end();
      if (parseEntryId(list->lpbin[i].cb, reinterpret_cast<ENTRYID*>(list->lpbin[i].lpb), &kind, &key) && kind == 'M')
        it = std::find_if(ms.begin(), ms.end(), [&](auto& m) { return m->key == key && m->saved; });
      if (it == ms.end()) partial = true;
      else ms.erase(it);
      if (progress) progress->Progress(i + 1, i + 1, list->cValues);
    }
    return partial ? MAPI_W_PARTIAL_COMPLETION : S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreateFolder(ULONG, WCHAR* name, WCHAR* comment, const IID*, ULONG flags,
                                         IMAPIFolder** folder) override {
    World* w = world();
    if (!w) return MAPI_E_NOT_INITIALIZED;
    if (!name || !folder) return E_INVALIDARG;
    std::u16string n = wideOf(name);
    for (auto& c : f_->folders)
      if (displayName(c->props) == n) {
        if (!(flags & OPEN_IF_EXISTS)) return MAPI_E_COLLISION;
        *folder = new FolderObject(c);
        return S_OK;
      }
    auto c = std::make_shared<Folder>();
    c->key = w->newKey();
    c->parent = f_.get();
    c->store = f_->store;
    c->props[PR_DISPLAY_NAME_W] = text(n);
    if (comment) c->props[PR_COMMENT_W] = text(wideOf(comment));
    f_->folders.push_back(c);
    *folder = new FolderObject(c);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CopyFolder(ULONG cb, ENTRYID* entry, const IID*, void* destination, WCHAR* newName,
                                       ULONG_PTR, IMAPIProgress* progress, ULONG flags) override;
  HRESULT STDMETHODCALLTYPE DeleteFolder(ULONG cb, ENTRYID* entry, ULONG_PTR, IMAPIProgress* progress,
                                         ULONG flags) override {
    auto it = child(cb, entry);
    if (it == f_->folders.end()) return MAPI_E_NOT_FOUND;
    Folder& c = **it;
    if (!c.folders.empty() && !(flags & DEL_FOLDERS)) return MAPI_E_HAS_FOLDERS;
    if (!c.savedMessages().empty() && !(flags & DEL_MESSAGES)) return MAPI_E_HAS_MESSAGES;
    c.parent = nullptr;
    f_->folders.erase(it);
    if (progress) progress->Progress(1, 1, 1);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetReadFlags(SBinaryArray*, ULONG_PTR, IMAPIProgress*, ULONG) override NOSUP
  HRESULT STDMETHODCALLTYPE GetMessageStatus(ULONG, ENTRYID*, ULONG, ULONG*) override NOSUP
  HRESULT STDMETHODCALLTYPE SetMessageStatus(ULONG, ENTRYID*, ULONG, ULONG, ULONG*) override NOSUP
  HRESULT STDMETHODCALLTYPE SaveContentsSort(SSortOrderSet*, ULONG) override NOSUP
  HRESULT STDMETHODCALLTYPE EmptyFolder(ULONG_PTR, IMAPIProgress*, ULONG) override NOSUP

 private:
  ~FolderObject() override = default;
  Props& props() override { return f_->props; }
  void computed(Props& all) override {
    all[PR_ENTRYID] = binary(entryId('F', f_->key));
    all[PR_OBJECT_TYPE] = number(PT_LONG, MAPI_FOLDER);
    all[PR_CONTENT_COUNT] = number(PT_LONG, static_cast<std::int64_t>(f_->savedMessages().size()));
    all[PR_SUBFOLDERS] = number(PT_BOOLEAN, f_->folders.empty() ? 0 : 1);
  }
  std::vector<std::shared_ptr<Folder>>::iterator child(ULONG cb, ENTRYID* entry) {
    char kind;
    std::string key;
    if (!parseEntryId(cb, entry, &kind, &key) || kind != 'F') return f_->folders.end();
    return std::find_if(f_->folders.begin(), f_->folders.end(), [&](auto& c) { return c->key == key; });
  }
  std::shared_ptr<Folder> f_;
};

// The fake folder behind a destination argument, or none.
Folder* destinationFolder(void* destination) {
  if (!destination) return nullptr;
  void* f = nullptr;
  if (static_cast<IUnknown*>(destination)->QueryInterface(IID_FakeFolder, &f) != S_OK || !f) return nullptr;
  auto* folder = static_cast<FolderObject*>(static_cast<IMAPIFolder*>(f));
  Folder* node = &folder->node();
  folder->Release();
  return node;
}

HRESULT FolderObject::CopyMessages(SBinaryArray* list, const IID*, void* destination, ULONG_PTR,
                                   IMAPIProgress* progress, ULONG flags) {
  World* w = world();
  if (!w) return MAPI_E_NOT_INITIALIZED;
  Folder* to = destinationFolder(destination);
  if (!list || !to) return E_INVALIDARG;
  bool partial = false;
  for (ULONG i = 0; i < list->cValues; ++i) {
    char kind;
    std::string key;
    auto& ms = f_->messages;
    auto it = ms.end();
    if (parseEntryId(list->lpbin[i].cb, reinterpret_cast<ENTRYID*>(list->lpbin[i].lpb), &kind, &key) && kind == 'M')
      it = std::find_if(ms.begin(), ms.end(), [&](auto& m) { return m->key == key && m->saved; });
    if (it == ms.end()) {
      partial = true;
    } else if (flags & MESSAGE_MOVE) {
      auto m = *it;
      ms.erase(it);
      to->messages.push_back(m);
    } else {
      to->messages.push_back(copyMessage(**it, *w));
    }
    if (progress) progress->Progress(i + 1, i + 1, list->cValues);
  }
  return partial ? MAPI_W_PARTIAL_COMPLETION : S_OK;
}

HRESULT FolderObject::CopyFolder(ULONG cb, ENTRYID* entry, const IID*, void* destination, WCHAR* newName, ULONG_PTR,
                                 IMAPIProgress* progress, ULONG flags) {
  World* w = world();
  if (!w) return MAPI_E_NOT_INITIALIZED;
  Folder* to = destinationFolder(destination);
  if (!to) return E_INVALIDARG;
  auto it = child(cb, entry);
  if (it == f_->folders.end()) return MAPI_E_NOT_FOUND;
  std::u16string name = newName ? wideOf(newName) : displayName((*it)->props);
  for (auto& c : to->folders)
    if (displayName(c->props) == name) return MAPI_E_COLLISION;
  // A folder never goes into itself or below itself.
  for (Folder* p = to; p; p = p->parent)
    if (p == it->get()) return E_INVALIDARG;
  std::shared_ptr<Folder> moved;
  if (flags & FOLDER_MOVE) {
    moved = *it;
    f_->folders.erase(it);
    moved->parent = to;
  } else {
    moved = copyFolder(**it, *w, to, to->store, flags & COPY_SUBFOLDERS);
  }
  putProp(moved->props, PR_DISPLAY_NAME_W, text(name));
  to->folders.push_back(moved);
  if (progress) progress->Progress(1, 1, 1);
  return S_OK;
}

std::shared_ptr<Message> copyMessage(const Message& from, World& w) {
  auto m = std::make_shared<Message>();
  m->key = w.newKey();
  m->props = from.props;
  m->recipients = from.recipients;
  m->nextAttach = from.nextAttach;
  for (auto& a : from.attachments) {
    auto c = std::make_shared<Attach>(*a);
    if (a->embedded) {
      c->embedded = copyMessage(*a->embedded, w);
      c->embedded->key = m->key + "/" + std::to_string(c->number) + "/embedded";
    }
    m->attachments.push_back(c);
  }
  return m;
}

std::shared_ptr<Folder> copyFolder(const Folder& from, World& w, Folder* parent, Store* store, bool subfolders) {
  auto f = std::make_shared<Folder>();
  f->key = w.newKey();
  f->props = from.props;
  f->parent = parent;
  f->store = store;
  for (auto& m : from.savedMessages()) f->messages.push_back(copyMessage(*m, w));
  if (subfolders)
    for (auto& c : from.folders) f->folders.push_back(copyFolder(*c, w, f.get(), store, true));
  return f;
}

std::vector<Props> folderRows(const Folder& f) {
  std::vector<Props> rows;
  for (auto& c : f.folders) {
    Props p = c->props;
    p[PR_ENTRYID] = binary(entryId('F', c->key));
    p[PR_OBJECT_TYPE] = number(PT_LONG, MAPI_FOLDER);
    p[PR_CONTENT_COUNT] = number(PT_LONG, static_cast<std::int64_t>(c->savedMessages().size()));
    p[PR_SUBFOLDERS] = number(PT_BOOLEAN, c->folders.empty() ? 0 : 1);
    rows.push_back(std::move(p));
  }
  return rows;
}

std::vector<Props> messageRows(const Folder& f) {
  std::vector<Props> rows;
  for (auto& m : f.savedMessages()) {
    Props p = m->props;
    p[PR_ENTRYID] = binary(entryId('M', m->key));
    p[PR_OBJECT_TYPE] = number(PT_LONG, MAPI_MESSAGE);
    rows.push_back(std::move(p));
  }
  return rows;
}

Folder* findBelow(Folder* f, const std::string& key) {
  if (f->key == key) return f;
  for (auto& c : f->folders)
    if (Folder* r = findBelow(c.get(), key)) return r;
  return nullptr;
}

// Opens a folder or message of the tree below root by its entry ID.
HRESULT openIn(const std::shared_ptr<Folder>& root, ULONG cb, ENTRYID* entry, ULONG* type, IUnknown** object) {
  World* w = world();
  if (!w) return MAPI_E_NOT_INITIALIZED;
  if (!type || !object) return E_INVALIDARG;
  char kind;
  std::string key;
  if (!parseEntryId(cb, entry, &kind, &key)) return MAPI_E_INVALID_ENTRYID;
  if (kind == 'F') {
    if (!findBelow(root.get(), key)) return MAPI_E_NOT_FOUND;
    *object = static_cast<IMAPIFolder*>(new FolderObject(w->findFolder(key)));
    *type = MAPI_FOLDER;
    return S_OK;
  }
  if (kind == 'M') {
    Folder* in = nullptr;
    auto m = w->findMessage(key, &in);
    if (!m || !m->saved || !findBelow(root.get(), in->key)) return MAPI_E_NOT_FOUND;
    *object = openMessage(m);
    *type = MAPI_MESSAGE;
    return S_OK;
  }
  return MAPI_E_NOT_FOUND;
}

HRESULT FolderObject::OpenEntry(ULONG cb, ENTRYID* entry, const IID*, ULONG, ULONG* type, IUnknown** object) {
  if (cb == 0 || !entry) {
    if (!type || !object) return E_INVALIDARG;
    AddRef();
    *object = static_cast<IMAPIFolder*>(this);
    *type = MAPI_FOLDER;
    return S_OK;
  }
  return openIn(f_, cb, entry, type, object);
}

class StoreObject final : public PropObject<IMsgStore> {
 public:
  explicit StoreObject(std::shared_ptr<Store> s) : PropObject("store", s->key), s_(std::move(s)) {}
  PROP_COUNTED(IMsgStore, false)
  HRESULT STDMETHODCALLTYPE Advise(ULONG, ENTRYID*, ULONG, IMAPIAdviseSink*, ULONG*) override NOSUP
  HRESULT STDMETHODCALLTYPE Unadvise(ULONG) override NOSUP
  HRESULT STDMETHODCALLTYPE CompareEntryIDs(ULONG cb1, ENTRYID* e1, ULONG cb2, ENTRYID* e2, ULONG,
                                            ULONG* result) override {
    if (!result || (cb1 && !e1) || (cb2 && !e2)) return E_INVALIDARG;
    *result = cb1 == cb2 && (cb1 == 0 || std::memcmp(e1, e2, cb1) == 0);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OpenEntry(ULONG cb, ENTRYID* entry, const IID*, ULONG, ULONG* type,
                                      IUnknown** object) override {
    if (!type || !object) return E_INVALIDARG;
    if (cb == 0 || !entry) {
      *object = static_cast<IMAPIFolder*>(new FolderObject(s_->root));
      *type = MAPI_FOLDER;
      return S_OK;
    }
    char kind;
    std::string key;
    if (parseEntryId(cb, entry, &kind, &key) && kind == 'S' && key == s_->key) {
      AddRef();
      *object = static_cast<IMsgStore*>(this);
      *type = MAPI_STORE;
      return S_OK;
    }
    return openIn(s_->root, cb, entry, type, object);
  }
  HRESULT STDMETHODCALLTYPE SetReceiveFolder(WCHAR*, ULONG, ULONG, ENTRYID*) override NOSUP
  HRESULT STDMETHODCALLTYPE GetReceiveFolder(WCHAR* messageClass, ULONG, ULONG* cb, ENTRYID** entry,
                                             WCHAR** explicitClass) override {
    if (!cb || !entry) return E_INVALIDARG;
    std::u16string cls = wideOf(messageClass);
    auto lower = [](std::u16string s) {
      for (auto& c : s)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
      return s;
    };
    const std::pair<const std::u16string, std::string>* best = nullptr;
    for (auto& r : s_->receive) {
      std::u16string k = lower(r.first), c = lower(cls);
      bool prefix = k.empty() || c == k || (c.size() > k.size() && c.compare(0, k.size(), k) == 0 && c[k.size()] == u'.');
      if (prefix && (!best || r.first.size() > best->first.size())) best = &r;
    }
    if (!best) return MAPI_E_NOT_FOUND;
    *entry = entryCopy(entryId('F', best->second), cb);
    if (explicitClass) {
      auto* t = allocate<WCHAR>((best->first.size() + 1) * sizeof(WCHAR));
      std::memcpy(t, best->first.c_str(), (best->first.size() + 1) * sizeof(WCHAR));
      *explicitClass = t;
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetReceiveFolderTable(ULONG, IMAPITable**) override NOSUP
  HRESULT STDMETHODCALLTYPE StoreLogoff(ULONG*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE AbortSubmit(ULONG, ENTRYID*, ULONG) override NOSUP
  HRESULT STDMETHODCALLTYPE GetOutgoingQueue(ULONG, IMAPITable**) override NOSUP
  HRESULT STDMETHODCALLTYPE SetLockState(IMessage*, ULONG) override NOSUP
  HRESULT STDMETHODCALLTYPE FinishedMsg(ULONG, ULONG, ENTRYID*) override NOSUP
  HRESULT STDMETHODCALLTYPE NotifyNewMail(NOTIFICATION*) override NOSUP

 private:
  ~StoreObject() override = default;
  Props& props() override { return s_->props; }
  void computed(Props& all) override {
    all[PR_ENTRYID] = binary(entryId('S', s_->key));
    all[PR_OBJECT_TYPE] = number(PT_LONG, MAPI_STORE);
    all[PR_DEFAULT_STORE] = number(PT_BOOLEAN, s_->isDefault ? 1 : 0);
  }
  std::shared_ptr<Store> s_;
};

// ---- address book ----

std::string oneOffKey(const std::u16string& name, const std::u16string& type, const std::u16string& address) {
  return narrow(name) + '\x01' + narrow(type) + '\x01' + narrow(address);
}

Props oneOffProps(const std::string& key) {
  Props p;
  std::size_t a = key.find('\x01'), b = key.find('\x01', a == std::string::npos ? a : a + 1);
  if (a == std::string::npos || b == std::string::npos) return p;
  p[PR_DISPLAY_NAME_W] = text(wide(key.substr(0, a)));
  p[PR_ADDRTYPE_W] = text(wide(key.substr(a + 1, b - a - 1)));
  p[PR_EMAIL_ADDRESS_W] = text(wide(key.substr(b + 1)));
  return p;
}

HRESULT openAddress(ULONG cb, ENTRYID* entry, ULONG* type, IUnknown** object);

class ContainerObject final : public PropObject<IMAPIContainer> {
 public:
  ContainerObject() : PropObject("abcontainer", "pab") { p_[PR_DISPLAY_NAME_W] = text(u"Contacts"); }
  PROP_COUNTED(IMAPIContainer, false)
  HRESULT STDMETHODCALLTYPE GetContentsTable(ULONG, IMAPITable** table) override {
    World* w = world();
    if (!w) return MAPI_E_NOT_INITIALIZED;
    std::vector<Props> rows;
    for (auto& e : w->addressBook) {
      Props p = e->props;
      p[PR_ENTRYID] = binary(entryId('A', e->key));
      if (!find(p, PR_OBJECT_TYPE)) p[PR_OBJECT_TYPE] = number(PT_LONG, MAPI_MAILUSER);
      rows.push_back(std::move(p));
    }
    return giveTable(table, "pab/contents", std::move(rows), {PR_ENTRYID, PR_DISPLAY_NAME_W, PR_EMAIL_ADDRESS_W});
  }
  HRESULT STDMETHODCALLTYPE GetHierarchyTable(ULONG, IMAPITable** table) override {
    return giveTable(table, "pab/hierarchy", {}, {PR_ENTRYID, PR_DISPLAY_NAME_W});
  }
  HRESULT STDMETHODCALLTYPE OpenEntry(ULONG cb, ENTRYID* entry, const IID*, ULONG, ULONG* type,
                                      IUnknown** object) override {
    return openAddress(cb, entry, type, object);
  }
  HRESULT STDMETHODCALLTYPE SetSearchCriteria(SRestriction*, SBinaryArray*, ULONG) override NOSUP
  HRESULT STDMETHODCALLTYPE GetSearchCriteria(ULONG, SRestriction**, SBinaryArray**, ULONG*) override NOSUP

 private:
  ~ContainerObject() override = default;
  Props& props() override { return p_; }
  void computed(Props& all) override {
    all[PR_ENTRYID] = binary(entryId('C', "pab"));
    all[PR_OBJECT_TYPE] = number(PT_LONG, MAPI_ABCONT);
  }
  Props p_;
};

HRESULT openAddress(ULONG cb, ENTRYID* entry, ULONG* type, IUnknown** object) {
  World* w = world();
  if (!w) return MAPI_E_NOT_INITIALIZED;
  if (!type || !object) return E_INVALIDARG;
  char kind = 'C';
  std::string key = "pab";
  if (cb && entry && !parseEntryId(cb, entry, &kind, &key)) return MAPI_E_INVALID_ENTRYID;
  if (kind == 'C' && key == "pab") {
    *object = static_cast<IMAPIContainer*>(new ContainerObject());
    *type = MAPI_ABCONT;
    return S_OK;
  }
  if (kind == 'A')
    for (auto& e : w->addressBook)
      if (e->key == key) {
        // An entry may say it is of another type (a list, or one no caller knows).
        const Val* t = find(e->props, PR_OBJECT_TYPE);
        *object = static_cast<IMAPIProp*>(new MailUser(key, e->props));
        *type = t ? static_cast<ULONG>(t->i) : MAPI_MAILUSER;
        return S_OK;
      }
  if (kind == 'O') {
    *object = static_cast<IMAPIProp*>(new MailUser("oneoff", oneOffProps(key)));
    *type = MAPI_MAILUSER;
    return S_OK;
  }
  return MAPI_E_NOT_FOUND;
}

class AddrBookObject final : public PropObject<IAddrBook> {
 public:
  AddrBookObject() : PropObject("addrbook", "") {}
  PROP_COUNTED(IAddrBook, false)
  HRESULT STDMETHODCALLTYPE OpenEntry(ULONG cb, ENTRYID* entry, const IID*, ULONG, ULONG* type,
                                      IUnknown** object) override {
    return openAddress(cb, entry, type, object);
  }
  HRESULT STDMETHODCALLTYPE CompareEntryIDs(ULONG cb1, ENTRYID* e1, ULONG cb2, ENTRYID* e2, ULONG,
                                            ULONG* result) override {
    if (!result || (cb1 && !e1) || (cb2 && !e2)) return E_INVALIDARG;
    *result = cb1 == cb2 && (cb1 == 0 || std::memcmp(e1, e2, cb1) == 0);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Advise(ULONG, ENTRYID*, ULONG, IMAPIAdviseSink*, ULONG*) override NOSUP
  HRESULT STDMETHODCALLTYPE Unadvise(ULONG) override NOSUP
  HRESULT STDMETHODCALLTYPE CreateOneOff(WCHAR* name, WCHAR* type, WCHAR* address, ULONG, ULONG* cb,
                                         ENTRYID** entry) override {
    if (!name || !type || !address || !cb || !entry) return E_INVALIDARG;
    *entry = entryCopy(entryId('O', oneOffKey(wideOf(name), wideOf(type), wideOf(address))), cb);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NewEntry(ULONG_PTR, ULONG, ULONG, ENTRYID*, ULONG, ENTRYID*, ULONG*, ENTRYID**) override NOSUP
  HRESULT STDMETHODCALLTYPE ResolveName(ULONG_PTR, ULONG, WCHAR*, ADRLIST*) override NOSUP
  HRESULT STDMETHODCALLTYPE Address(ULONG_PTR*, void*, ADRLIST**) override NOSUP
  HRESULT STDMETHODCALLTYPE Details(ULONG_PTR*, void*, void*, ULONG, ENTRYID*, void*, void*, WCHAR*, ULONG) override NOSUP
  HRESULT STDMETHODCALLTYPE RecipOptions(ULONG_PTR, ULONG, void*) override NOSUP
  HRESULT STDMETHODCALLTYPE QueryDefaultRecipOpt(WCHAR*, ULONG, ULONG*, SPropValue**) override NOSUP
  HRESULT STDMETHODCALLTYPE GetPAB(ULONG* cb, ENTRYID** entry) override {
    if (!cb || !entry) return E_INVALIDARG;
    *entry = entryCopy(entryId('C', "pab"), cb);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetPAB(ULONG, ENTRYID*) override NOSUP
  HRESULT STDMETHODCALLTYPE GetDefaultDir(ULONG*, ENTRYID**) override NOSUP
  HRESULT STDMETHODCALLTYPE SetDefaultDir(ULONG, ENTRYID*) override NOSUP
  HRESULT STDMETHODCALLTYPE GetSearchPath(ULONG, SRowSet**) override NOSUP
  HRESULT STDMETHODCALLTYPE SetSearchPath(ULONG, SRowSet*) override NOSUP
  HRESULT STDMETHODCALLTYPE PrepareRecips(ULONG, SPropTagArray*, ADRLIST*) override NOSUP

 private:
  ~AddrBookObject() override = default;
  Props& props() override { return p_; }
  void computed(Props& all) override { all[PR_OBJECT_TYPE] = number(PT_LONG, MAPI_ADDRBOOK); }
  Props p_;
};

// ---- session and profiles ----

class SessionObject final : public IMAPISession, public Counted {
 public:
  explicit SessionObject(const std::u16string& profile) : Counted("session", narrow(profile)) {}
  COUNTED(IMAPISession, false)
  HRESULT STDMETHODCALLTYPE GetLastError(HRESULT, ULONG, MAPIERROR**) override NOSUP
  HRESULT STDMETHODCALLTYPE GetMsgStoresTable(ULONG, IMAPITable** table) override {
    World* w = world();
    if (!w) return MAPI_E_NOT_INITIALIZED;
    std::vector<Props> rows;
    for (auto& s : w->stores) {
      Props p = s->props;
      p[PR_ENTRYID] = binary(entryId('S', s->key));
      p[PR_DEFAULT_STORE] = number(PT_BOOLEAN, s->isDefault ? 1 : 0);
      p[PR_OBJECT_TYPE] = number(PT_LONG, MAPI_STORE);
      rows.push_back(std::move(p));
    }
    return giveTable(table, "stores", std::move(rows), {PR_ENTRYID, PR_DISPLAY_NAME_W, PR_DEFAULT_STORE});
  }
  HRESULT STDMETHODCALLTYPE OpenMsgStore(ULONG_PTR, ULONG cb, ENTRYID* entry, const IID*, ULONG,
                                         IMsgStore** store) override {
    World* w = world();
    if (!w) return MAPI_E_NOT_INITIALIZED;
    if (!store) return E_INVALIDARG;
    char kind;
    std::string key;
    if (!parseEntryId(cb, entry, &kind, &key) || kind != 'S') return MAPI_E_INVALID_ENTRYID;
    for (auto& s : w->stores)
      if (s->key == key) {
        *store = new StoreObject(s);
        return S_OK;
      }
    return MAPI_E_NOT_FOUND;
  }
  HRESULT STDMETHODCALLTYPE OpenAddressBook(ULONG_PTR, const IID*, ULONG, IAddrBook** book) override {
    if (!book) return E_INVALIDARG;
    *book = new AddrBookObject();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OpenProfileSection(const GUID*, const IID*, ULONG, IProfSect**) override NOSUP
  HRESULT STDMETHODCALLTYPE GetStatusTable(ULONG, IMAPITable**) override NOSUP
  HRESULT STDMETHODCALLTYPE OpenEntry(ULONG cb, ENTRYID* entry, const IID*, ULONG, ULONG* type,
                                      IUnknown** object) override {
    World* w = world();
    if (!w) return MAPI_E_NOT_INITIALIZED;
    if (!type || !object) return E_INVALIDARG;
    char kind;
    std::string key;
    if (!parseEntryId(cb, entry, &kind, &key)) return MAPI_E_INVALID_ENTRYID;
    if (kind == 'S')
      for (auto& s : w->stores)
        if (s->key == key) {
          *object = static_cast<IMsgStore*>(new StoreObject(s));
          *type = MAPI_STORE;
          return S_OK;
        }
    if (kind == 'F' || kind == 'M')
      for (auto& s : w->stores)
        if (openIn(s->root, cb, entry, type, object) == S_OK) return S_OK;
    if (kind == 'A' || kind == 'C' || kind == 'O') return openAddress(cb, entry, type, object);
    return MAPI_E_NOT_FOUND;
  }
  HRESULT STDMETHODCALLTYPE CompareEntryIDs(ULONG cb1, ENTRYID* e1, ULONG cb2, ENTRYID* e2, ULONG,
                                            ULONG* result) override {
    if (!result || (cb1 && !e1) || (cb2 && !e2)) return E_INVALIDARG;
    *result = cb1 == cb2 && (cb1 == 0 || std::memcmp(e1, e2, cb1) == 0);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Advise(ULONG, ENTRYID*, ULONG, IMAPIAdviseSink*, ULONG*) override NOSUP
  HRESULT STDMETHODCALLTYPE Unadvise(ULONG) override NOSUP
  HRESULT STDMETHODCALLTYPE MessageOptions(ULONG_PTR, ULONG, WCHAR*, IMessage*) override NOSUP
  HRESULT STDMETHODCALLTYPE QueryDefaultMessageOpt(WCHAR*, ULONG, ULONG*, SPropValue**) override NOSUP
  HRESULT STDMETHODCALLTYPE EnumAdrTypes(ULONG, ULONG*, WCHAR***) override NOSUP
  HRESULT STDMETHODCALLTYPE QueryIdentity(ULONG*, ENTRYID**) override NOSUP
  HRESULT STDMETHODCALLTYPE Logoff(ULONG_PTR, ULONG flags, ULONG) override {
    journal(FAKE_MAPI_NAME, "Logoff " + std::to_string(flags));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetDefaultStore(ULONG, ULONG, ENTRYID*) override NOSUP
  HRESULT STDMETHODCALLTYPE AdminServices(ULONG, IMsgServiceAdmin**) override NOSUP
  HRESULT STDMETHODCALLTYPE ShowForm(ULONG_PTR, IMsgStore*, IMAPIFolder*, const IID*, ULONG, IMessage*, ULONG, ULONG,
                                     ULONG, ULONG, WCHAR*) override NOSUP
  HRESULT STDMETHODCALLTYPE PrepareForm(const IID*, IMessage*, ULONG*) override NOSUP

 private:
  ~SessionObject() override = default;
};

class ProfAdminObject final : public IProfAdmin, public Counted {
 public:
  ProfAdminObject() : Counted("profadmin", "") {}
  COUNTED(IProfAdmin, false)
  HRESULT STDMETHODCALLTYPE GetLastError(HRESULT, ULONG, MAPIERROR**) override NOSUP
  HRESULT STDMETHODCALLTYPE GetProfileTable(ULONG, IMAPITable** table) override {
    World* w = world();
    if (!w) return MAPI_E_NOT_INITIALIZED;
    std::vector<Props> rows;
    for (auto& p : w->profiles) {
      Props r;
      r[PR_DISPLAY_NAME_W] = text(p.name);
      r[PR_DEFAULT_PROFILE] = number(PT_BOOLEAN, p.isDefault ? 1 : 0);
      rows.push_back(std::move(r));
    }
    return giveTable(table, "profiles", std::move(rows), {PR_DISPLAY_NAME_W, PR_DEFAULT_PROFILE});
  }
  HRESULT STDMETHODCALLTYPE CreateProfile(WCHAR*, WCHAR*, ULONG_PTR, ULONG) override NOSUP
  HRESULT STDMETHODCALLTYPE DeleteProfile(WCHAR*, ULONG) override NOSUP
  HRESULT STDMETHODCALLTYPE ChangeProfilePassword(WCHAR*, WCHAR*, WCHAR*, ULONG) override NOSUP
  HRESULT STDMETHODCALLTYPE CopyProfile(WCHAR*, WCHAR*, WCHAR*, ULONG_PTR, ULONG) override NOSUP
  HRESULT STDMETHODCALLTYPE RenameProfile(WCHAR*, WCHAR*, WCHAR*, ULONG_PTR, ULONG) override NOSUP
  HRESULT STDMETHODCALLTYPE SetDefaultProfile(WCHAR*, ULONG) override NOSUP
  HRESULT STDMETHODCALLTYPE AdminServices(WCHAR*, WCHAR*, ULONG_PTR, ULONG, IMsgServiceAdmin**) override NOSUP

 private:
  ~ProfAdminObject() override = default;
};

// ---- accounts ----

std::string accountKey(const AccountProps& a) {
  auto it = a.find(PROP_ACCT_ID);
  return it == a.end() ? "?" : std::to_string(it->second.dw);
}

class AccountObject final : public IOlkAccount, public Counted {
 public:
  explicit AccountObject(std::shared_ptr<AccountProps> a) : Counted("account", accountKey(*a)), a_(std::move(a)) {}
  COUNTED(IOlkAccount, riid == IID_IOlkAccount)
  HRESULT STDMETHODCALLTYPE GetLastError(HRESULT, WCHAR**) override NOSUP
  HRESULT STDMETHODCALLTYPE PlaceHolder1() override NOSUP
  HRESULT STDMETHODCALLTYPE PlaceHolder2() override NOSUP
  HRESULT STDMETHODCALLTYPE PlaceHolder3() override NOSUP
  HRESULT STDMETHODCALLTYPE PlaceHolder4() override NOSUP
  HRESULT STDMETHODCALLTYPE PlaceHolder5() override NOSUP
  HRESULT STDMETHODCALLTYPE PlaceHolder6() override NOSUP
  HRESULT STDMETHODCALLTYPE GetAccountInfo(CLSID*, DWORD*, CLSID**) override NOSUP
  HRESULT STDMETHODCALLTYPE GetPropW(DWORD property, ACCT_VARIANT* value) override {
    if (!value) return E_INVALIDARG;
    const AccountProps& shown = pending_;
    auto it = shown.find(property);
    if (it == shown.end()) {
      it = a_->find(property);
      if (it == a_->end()) return E_ACCT_NOT_FOUND;
    }
    const AccountValue& v = it->second;
    value->dwType = v.type;
    if (v.type == PT_UNICODE) {
      auto* t = static_cast<WCHAR*>(accountAlloc((v.text.size() + 1) * sizeof(WCHAR)));
      std::memcpy(t, v.text.c_str(), (v.text.size() + 1) * sizeof(WCHAR));
      value->Val.pwsz = t;
    } else if (v.type == PT_BINARY) {
      auto* b = static_cast<BYTE*>(accountAlloc(v.bytes.size()));
      if (!v.bytes.empty()) std::memcpy(b, v.bytes.data(), v.bytes.size());
      value->Val.bin.cb = static_cast<DWORD>(v.bytes.size());
      value->Val.bin.pb = b;
    } else {
      value->Val.dw = v.dw;
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetPropW(DWORD property, ACCT_VARIANT* value) override {
    if (!value || value->dwType != PROP_TYPE(property)) return E_INVALIDARG;
    AccountValue v;
    v.type = value->dwType;
    if (v.type == PT_UNICODE) v.text = wideOf(value->Val.pwsz);
    else if (v.type == PT_BINARY && value->Val.bin.pb) v.bytes.assign(value->Val.bin.pb, value->Val.bin.pb + value->Val.bin.cb);
    else v.dw = value->Val.dw;
    pending_[property] = v;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PlaceHolder7() override NOSUP
  HRESULT STDMETHODCALLTYPE PlaceHolder8() override NOSUP
  HRESULT STDMETHODCALLTYPE PlaceHolder9() override NOSUP
  HRESULT STDMETHODCALLTYPE FreeMemory(BYTE* block) override { return accountFree(block) ? S_OK : E_INVALIDARG; }
  HRESULT STDMETHODCALLTYPE PlaceHolder10() override NOSUP
  HRESULT STDMETHODCALLTYPE SaveChanges(DWORD) override {
    for (auto& [k, v] : pending_) (*a_)[k] = v;
    pending_.clear();
    return S_OK;
  }

 private:
  ~AccountObject() override = default;
  std::shared_ptr<AccountProps> a_;
  AccountProps pending_;
};

// What an enumeration may hold besides accounts.
class NotAnAccount final : public IUnknown, public Counted {
 public:
  NotAnAccount() : Counted("notaccount", "") {}
  COUNTED(IUnknown, false)

 private:
  ~NotAnAccount() override = default;
};

class EnumObject final : public IOlkEnum, public Counted {
 public:
  explicit EnumObject(std::vector<std::shared_ptr<AccountProps>> accounts)
      : Counted("enum", ""), accounts_(std::move(accounts)) {}
  COUNTED(IOlkEnum, riid == IID_IOlkEnum)
  HRESULT STDMETHODCALLTYPE GetCount(DWORD* count) override {
    if (!count) return E_INVALIDARG;
    *count = static_cast<DWORD>(accounts_.size() + 1);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Reset() override {
    next_ = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetNext(IUnknown** next) override {
    if (!next) return E_INVALIDARG;
    *next = nullptr;
    // The odd one sits in the middle, so accounts follow it.
    std::size_t odd = accounts_.size() / 2;
    if (next_ > accounts_.size()) return S_FALSE;
    std::size_t at = next_++;
    if (at == odd) {
      *next = new NotAnAccount();
      return S_OK;
    }
    *next = static_cast<IOlkAccount*>(new AccountObject(accounts_[at < odd ? at : at - 1]));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Skip(DWORD count) override {
    next_ += count;
    return S_OK;
  }

 private:
  ~EnumObject() override = default;
  std::vector<std::shared_ptr<AccountProps>> accounts_;
  std::size_t next_ = 0;
};

bool sameValue(const AccountValue& v, const ACCT_VARIANT& x) {
  if (v.type != x.dwType) return false;
  if (v.type == PT_UNICODE) return x.Val.pwsz && v.text == wideOf(x.Val.pwsz);
  if (v.type == PT_BINARY)
    return v.bytes.size() == x.Val.bin.cb && (v.bytes.empty() || std::memcmp(v.bytes.data(), x.Val.bin.pb, x.Val.bin.cb) == 0);
  return v.dw == x.Val.dw;
}

class AccountManager final : public IOlkAccountManager, public Counted {
 public:
  AccountManager() : Counted("accountmanager", "") {}
  COUNTED(IOlkAccountManager, riid == IID_IOlkAccountManager)
  HRESULT STDMETHODCALLTYPE GetLastError(HRESULT, WCHAR**) override NOSUP
  HRESULT STDMETHODCALLTYPE Init(IOlkAccountHelper* helper, DWORD) override {
    if (!helper) return E_INVALIDARG;
    WCHAR name[256];
    DWORD length = 256;
    HRESULT hr = helper->GetIdentity(name, &length);
    if (FAILED(hr)) return hr;
    IUnknown* session = nullptr;
    HRESULT s = helper->GetMapiSession(&session);
    journal(FAKE_MAPI_NAME, "AccountManager Init " + narrow(wideOf(name)) + (SUCCEEDED(s) && session ? " session" : " no-session"));
    if (session_) session_->Release();
    session_ = SUCCEEDED(s) ? session : nullptr;
    initialised_ = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE DisplayAccountList(void*, DWORD, WCHAR*, DWORD, const CLSID*, const CLSID*) override NOSUP
  HRESULT STDMETHODCALLTYPE PlaceHolder1() override NOSUP
  HRESULT STDMETHODCALLTYPE PlaceHolder2() override NOSUP
  HRESULT STDMETHODCALLTYPE FindAccount(DWORD property, ACCT_VARIANT* value, IOlkAccount** account) override {
    World* w = world();
    if (!initialised_ || !w) return E_OLK_NOT_INITIALIZED;
    if (!value || !account) return E_INVALIDARG;
    for (auto& a : w->accounts) {
      auto it = a->find(property);
      if (it != a->end() && sameValue(it->second, *value)) {
        *account = new AccountObject(a);
        return S_OK;
      }
    }
    return E_ACCT_NOT_FOUND;
  }
  HRESULT STDMETHODCALLTYPE PlaceHolder3() override NOSUP
  HRESULT STDMETHODCALLTYPE PlaceHolder4() override NOSUP
  HRESULT STDMETHODCALLTYPE DeleteAccount(DWORD number) override {
    World* w = world();
    if (!initialised_ || !w) return E_OLK_NOT_INITIALIZED;
    auto& as = w->accounts;
    auto it = std::find_if(as.begin(), as.end(), [&](auto& a) {
      auto p = a->find(PROP_ACCT_ID);
      return p != a->end() && p->second.dw == number;
    });
    if (it == as.end()) return E_ACCT_NOT_FOUND;
    as.erase(it);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PlaceHolder5() override NOSUP
  HRESULT STDMETHODCALLTYPE SaveChanges(DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetOrder(const CLSID*, DWORD*, DWORD**) override NOSUP
  HRESULT STDMETHODCALLTYPE SetOrder(const CLSID*, DWORD, DWORD*) override NOSUP
  HRESULT STDMETHODCALLTYPE EnumerateAccounts(const CLSID*, const CLSID*, DWORD, IOlkEnum** accounts) override {
    World* w = world();
    if (!initialised_ || !w) return E_OLK_NOT_INITIALIZED;
    if (!accounts) return E_INVALIDARG;
    *accounts = new EnumObject(w->accounts);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PlaceHolder6() override NOSUP
  HRESULT STDMETHODCALLTYPE PlaceHolder7() override NOSUP
  HRESULT STDMETHODCALLTYPE FreeMemory(BYTE* block) override { return accountFree(block) ? S_OK : E_INVALIDARG; }
  HRESULT STDMETHODCALLTYPE Advise(IOlkAccountNotify*, DWORD*) override NOSUP
  HRESULT STDMETHODCALLTYPE Unadvise(DWORD) override NOSUP

 private:
  ~AccountManager() override {
    if (session_) session_->Release();
  }
  IUnknown* session_ = nullptr;
  bool initialised_ = false;
};

class Factory final : public IClassFactory, public Counted {
 public:
  Factory() : Counted("factory", "") {}
  COUNTED(IClassFactory, riid == IID_IClassFactory)
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    auto* m = new AccountManager();
    HRESULT hr = m->QueryInterface(riid, object);
    m->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

 private:
  ~Factory() override = default;
};

}  // namespace

HRESULT logon(const WCHAR* profile, ULONG flags, IMAPISession** session) {
  World* w = world();
  if (!w) return MAPI_E_NOT_INITIALIZED;
  std::u16string name = wideOf(profile);
  for (auto& p : w->profiles)
    if ((profile && p.name == name) || (!profile && (flags & MAPI_USE_DEFAULT) && p.isDefault)) {
      *session = new SessionObject(p.name);
      return S_OK;
    }
  return MAPI_E_LOGON_FAILED;
}

HRESULT adminProfiles(IProfAdmin** admin) {
  if (!world()) return MAPI_E_NOT_INITIALIZED;
  *admin = new ProfAdminObject();
  return S_OK;
}

HRESULT classObject(REFCLSID clsid, REFIID riid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (!(clsid == CLSID_OlkAccountManager)) return CLASS_E_CLASSNOTAVAILABLE;
  auto* f = new Factory();
  HRESULT hr = f->QueryInterface(riid, object);
  f->Release();
  return hr;
}

}  // namespace fakemapi
