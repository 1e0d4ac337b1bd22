// The local RPC run-time on Windows: ncalrpc through the stubs widl made of
// KTRpcInterface.idl.
#include <windows.h>
#include <rpc.h>
#include <rpcdcep.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "KTRpcInterface.h"
#include "common/KTRpcRuntime.hpp"
#include "utilities/kt_format.hpp"

extern "C" void* __RPC_USER MIDL_user_allocate(SIZE_T n) { return std::malloc(n ? n : 1); }
extern "C" void __RPC_USER MIDL_user_free(void* p) { std::free(p); }

namespace {

// g++ has no __try: a vectored handler takes the run time's exceptions (a
// Win32 error number, e.g. 1722 for a gone server) raised while a guarded
// call runs on this thread and jumps back to it.
struct Guard {
  void* jump[5];
  unsigned long code;
};
thread_local Guard* t_guard = nullptr;

LONG CALLBACK rpcExceptions(EXCEPTION_POINTERS* e) {
  Guard* g = t_guard;
  DWORD code = e->ExceptionRecord->ExceptionCode;
  if (!g || code >= 0x10000) return EXCEPTION_CONTINUE_SEARCH;
  g->code = code;
  t_guard = nullptr;
  __builtin_longjmp(g->jump, 1);
}

void installHandler() {
  static std::once_flag once;
  std::call_once(once, [] { ::AddVectoredExceptionHandler(1, rpcExceptions); });
}

// The thread's information block (g++ sees the system's inline read of
// the gs segment as an access past an array).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
NT_TIB* threadBlock() { return reinterpret_cast<NT_TIB*>(::NtCurrentTeb()); }
#pragma GCC diagnostic pop

// 0 with the call's own status in *status, or the exception's number.
__attribute__((noinline)) unsigned long guardedCall(handle_t h, std::uint32_t procedure,
                                                    const std::vector<std::uint8_t>& body, unsigned long* status,
                                                    unsigned long* length, byte** reply) {
  Guard g{};
  // Frames the run time chained to the thread while the call ran (Wine
  // keeps its own there) are dead once we jump back: the chain as it was.
  NT_TIB* tib = threadBlock();
  _EXCEPTION_REGISTRATION_RECORD* chain = tib->ExceptionList;
  if (__builtin_setjmp(g.jump)) {
    tib->ExceptionList = chain;
    return g.code ? g.code : KT_RPC_S_SERVER_UNAVAILABLE;
  }
  t_guard = &g;
  *status = KTRpcCall(h, procedure, static_cast<unsigned long>(body.size()),
                      const_cast<byte*>(body.empty() ? reinterpret_cast<const byte*>("") : body.data()), length, reply);
  t_guard = nullptr;
  return 0;
}

std::mutex g_serverLock;
// Never destroyed: a process's end kills its other threads wherever they
// are, one maybe inside the threads library's condition code holding its
// spin lock, and destroying a condition at the DLL's unload takes that lock
// (a library that crashed on purpose spun there for ever).
std::condition_variable& g_idle = *new std::condition_variable;
KTRpcServer* g_server = nullptr;  // one interface per process
unsigned g_running = 0;           // routines inside the dispatch
std::atomic<unsigned long> g_allowedPid{0};

// The caller of the call this thread serves. Asked through the current
// call (a null handle), not the stub's handle argument: Wine 8 hands the
// routine a handle that I_RpcBindingInqLocalClientPID cannot read.
unsigned long callerPid() {
  unsigned long pid = 0;
  if (I_RpcBindingInqLocalClientPID(nullptr, &pid) != RPC_S_OK) return 0;
  return pid;
}

// Not called by every system (Wine never calls it): each routine checks too.
RPC_STATUS RPC_ENTRY securityCallback(RPC_IF_HANDLE, void*) {
  unsigned long pid = callerPid();
  return pid != 0 && pid == g_allowedPid.load() ? RPC_S_OK : RPC_S_ACCESS_DENIED;
}

}  // namespace

// Client.
unsigned long KTRpcBinding::fromString(const std::u16string& protocolSequence, const std::u16string& endpoint,
                                       KTRpcBinding** binding) {
  if (!binding) return RPC_S_INVALID_ARG;
  *binding = nullptr;
  if (protocolSequence != u"ncalrpc") return RPC_S_PROTSEQ_NOT_SUPPORTED;
  if (endpoint.empty()) return RPC_S_INVALID_ENDPOINT_FORMAT;
  std::wstring e(endpoint.begin(), endpoint.end());
  RPC_WSTR text = nullptr;
  RPC_STATUS st = ::RpcStringBindingComposeW(nullptr, reinterpret_cast<RPC_WSTR>(const_cast<wchar_t*>(L"ncalrpc")),
                                             nullptr, reinterpret_cast<RPC_WSTR>(e.data()), nullptr, &text);
  if (st != RPC_S_OK) return st;
  RPC_BINDING_HANDLE h = nullptr;
  st = ::RpcBindingFromStringBindingW(text, &h);
  ::RpcStringFreeW(&text);
  if (st != RPC_S_OK) return st;
  installHandler();
  auto* b = new KTRpcBinding;
  b->handle_ = h;
  *binding = b;
  return 0;
}

KTRpcBinding::~KTRpcBinding() {
  RPC_BINDING_HANDLE h = handle_;
  if (h) ::RpcBindingFree(&h);
}

std::vector<std::uint8_t> KTRpcBinding::call(std::uint32_t procedure, const std::vector<std::uint8_t>& body) {
  if (body.size() > KTRpcMaxMessage) throw KTRpcException(KT_RPC_X_BAD_STUB_DATA);
  unsigned long status = 0, length = 0;
  byte* reply = nullptr;
  if (unsigned long raised = guardedCall(handle_, procedure, body, &status, &length, &reply)) {
    throw KTRpcException(raised);
  }
  std::vector<std::uint8_t> out;
  if (reply) {
    out.assign(reply, reply + length);
    MIDL_user_free(reply);
  }
  if (status != 0) throw KTRpcException(status);
  return out;
}

// Server.

std::unique_ptr<KTRpcServer> KTRpcServer::listen(const std::string& endpoint, int allowedPid, unsigned maxConnections,
                                                 Dispatch dispatch, int* error) {
  std::lock_guard<std::mutex> g(g_serverLock);
  if (g_server) {
    if (error) *error = RPC_S_ALREADY_LISTENING;
    return nullptr;
  }
  unsigned max = maxConnections ? maxConnections : 1;
  KTWString e = KTWideFromUtf8(endpoint);
  std::wstring we(e.begin(), e.end());
  RPC_STATUS st = ::RpcServerUseProtseqEpW(reinterpret_cast<RPC_WSTR>(const_cast<wchar_t*>(L"ncalrpc")), max,
                                           reinterpret_cast<RPC_WSTR>(we.data()), nullptr);
  if (st != RPC_S_OK) {
    if (error) *error = static_cast<int>(st);
    return nullptr;
  }
  std::unique_ptr<KTRpcServer> s(new KTRpcServer);
  s->allowedPid_ = allowedPid;
  s->dispatch_ = std::move(dispatch);
  static bool registered = false;  // once per process (see the destructor)
  if (!registered) {
    st = ::RpcServerRegisterIf2(KTServe_KTRpcInterface_v1_0_s_ifspec, nullptr, nullptr, RPC_IF_ALLOW_LOCAL_ONLY, max,
                                KTRpcMaxMessage + 4096, securityCallback);
    registered = st == RPC_S_OK;
  }
  if (st == RPC_S_OK) {
    st = ::RpcServerListen(1, max, TRUE);
    if (st == RPC_S_ALREADY_LISTENING) st = RPC_S_OK;
  }
  if (st != RPC_S_OK) {
    if (error) *error = static_cast<int>(st);
    return nullptr;
  }
  installHandler();
  g_allowedPid = static_cast<unsigned long>(allowedPid);
  g_server = s.get();
  return s;
}

KTRpcServer::~KTRpcServer() {
  // No new routine starts (a late call answers "unavailable"), the running
  // ones end, and no new connection is taken. The interface stays
  // registered: Wine's unregistering that waits for calls can miss the last
  // one ending and wait for ever; the process ends soon after anyway.
  std::unique_lock<std::mutex> g(g_serverLock);
  if (g_server == this) g_server = nullptr;
  g_idle.wait(g, [] { return g_running == 0; });
  g.unlock();
  ::RpcMgmtStopServerListening(nullptr);
}

unsigned long KTRpcServer::answer(void* binding, std::uint32_t procedure, const std::uint8_t* request,
                                  std::uint32_t length, std::vector<std::uint8_t>& reply) {
  (void)binding;
  unsigned long pid = callerPid();
  if (pid == 0 || pid != static_cast<unsigned long>(allowedPid_)) return KT_RPC_S_ACCESS_DENIED;
  KTWireReader in(request, length);
  KTWireWriter out;
  try {
    dispatch_(procedure, in, out);
  } catch (const KTRpcException& e) {
    return static_cast<unsigned long>(e.code());
  } catch (...) {
    return RPC_S_CALL_FAILED;
  }
  reply = out.data();
  return 0;
}

extern "C" ULONG __cdecl KTServe_KTRpcCall(handle_t binding, ULONG procedure, ULONG requestLength, byte* request,
                                          ULONG* replyLength, byte** reply) {
  *replyLength = 0;
  *reply = nullptr;
  KTRpcServer* s;
  {
    std::lock_guard<std::mutex> g(g_serverLock);
    s = g_server;
    if (!s) return RPC_S_SERVER_UNAVAILABLE;
    ++g_running;
  }
  std::vector<std::uint8_t> out;
  unsigned long status = s->answer(binding, procedure, request, requestLength, out);
  {
    std::lock_guard<std::mutex> g(g_serverLock);
    if (--g_running == 0) g_idle.notify_all();
  }
  if (status != 0) return status;
  if (!out.empty()) {
    *reply = static_cast<byte*>(MIDL_user_allocate(out.size()));
    if (!*reply) return RPC_S_OUT_OF_MEMORY;
    std::memcpy(*reply, out.data(), out.size());
    *replyLength = static_cast<ULONG>(out.size());
  }
  return 0;
}
