#include "win32.hpp"

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <cwctype>
#include <mutex>
#include <vector>

#include "os/processo.hpp"

namespace os {

using win32::erroSistema;
using win32::utf16;
using win32::utf8;

namespace {

// The kill-on-close job: made once, before any thread starts, and only read
// afterwards. Never closed: when we end, however we end, the system closes it
// and that ends every process in it.
std::mutex g_muJob;
std::atomic<HANDLE> g_job{nullptr};

void fecharHandle(HANDLE& h) {
  if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  h = nullptr;
}

// Closes a list of handles when it goes.
struct Handles {
  std::vector<HANDLE> lista;
  HANDLE guardar(HANDLE h) {
    if (h && h != INVALID_HANDLE_VALUE) lista.push_back(h);
    return h;
  }
  ~Handles() {
    for (HANDLE h : lista) ::CloseHandle(h);
  }
};

std::wstring minusculas(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

bool ehArquivo(const std::wstring& p) {
  DWORD a = ::GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// The extension of the last path component, lower case, with its dot.
std::wstring extensao(const std::wstring& p) {
  auto barra = p.find_last_of(L"\\/:");
  auto ponto = p.rfind(L'.');
  if (ponto == std::wstring::npos || (barra != std::wstring::npos && ponto < barra)) return {};
  return minusculas(p.substr(ponto));
}

std::wstring ambiente(const wchar_t* nome) {
  std::vector<wchar_t> buf(512);
  for (;;) {
    DWORD r = ::GetEnvironmentVariableW(nome, buf.data(), static_cast<DWORD>(buf.size()));
    if (r == 0) return {};
    if (r < buf.size()) return std::wstring(buf.data(), r);
    buf.resize(r);
  }
}

std::vector<std::wstring> separar(const std::wstring& lista) {
  std::vector<std::wstring> r;
  size_t i = 0;
  while (i <= lista.size()) {
    size_t fim = lista.find(L';', i);
    if (fim == std::wstring::npos) fim = lista.size();
    std::wstring item = lista.substr(i, fim - i);
    // PATH entries may be quoted.
    item.erase(std::remove(item.begin(), item.end(), L'"'), item.end());
    if (!item.empty()) r.push_back(item);
    i = fim + 1;
  }
  return r;
}

std::vector<std::wstring> extensoesExecutaveis() {
  std::wstring pathext = ambiente(L"PATHEXT");
  if (pathext.empty()) pathext = L".COM;.EXE;.BAT;.CMD";
  std::vector<std::wstring> r;
  for (auto& e : separar(pathext)) {
    if (e[0] == L'.') r.push_back(minusculas(e));
  }
  return r;
}

// The file itself when it names one with an extension, else the first of
// its names with an executable extension that exists.
std::wstring comExtensao(const std::wstring& base, const std::vector<std::wstring>& exts) {
  if (!extensao(base).empty() && ehArquivo(base)) return base;
  for (auto& e : exts) {
    std::wstring c = base + e;
    if (ehArquivo(c)) return c;
  }
  return {};
}

std::wstring pastaDoSistema(UINT(WINAPI* obter)(LPWSTR, UINT)) {
  wchar_t buf[MAX_PATH];
  UINT n = obter(buf, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return {};
  return std::wstring(buf, n);
}

std::wstring juntarW(const std::wstring& a, const std::wstring& b) {
  if (a.empty()) return b;
  if (a.back() == L'\\' || a.back() == L'/') return a + b;
  return a + L"\\" + b;
}

// A relative path is taken from our working folder, not the child's.
std::wstring absoluto(const std::wstring& p) {
  if (p.empty()) return p;
  DWORD n = ::GetFullPathNameW(p.c_str(), 0, nullptr, nullptr);
  if (n == 0) return p;
  std::wstring r(n, L'\0');
  n = ::GetFullPathNameW(p.c_str(), n, r.data(), nullptr);
  if (n == 0 || n >= r.size()) return p;
  r.resize(n);
  return r;
}

std::wstring procurarW(const std::wstring& nome) {
  auto exts = extensoesExecutaveis();
  if (nome.find_first_of(L"\\/:") != std::wstring::npos) return absoluto(comExtensao(nome, exts));
  for (auto& pasta : separar(ambiente(L"PATH"))) {
    if (auto c = comExtensao(juntarW(pasta, nome), exts); !c.empty()) return c;
  }
  // The system's own programs (cmd, rundll32) even with a PATH that lost
  // them.
  for (auto obter : {&::GetSystemDirectoryW, &::GetWindowsDirectoryW}) {
    std::wstring pasta = pastaDoSistema(obter);
    if (pasta.empty()) continue;
    if (auto c = comExtensao(juntarW(pasta, nome), exts); !c.empty()) return c;
  }
  return {};
}

// One argument as the C runtime and CommandLineToArgvW read it back:
// backslashes are literal unless they precede a quote.
void citar(std::wstring& linha, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    linha += arg;
    return;
  }
  linha += L'"';
  for (size_t i = 0;; ++i) {
    size_t barras = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++barras;
      ++i;
    }
    if (i == arg.size()) {
      linha.append(barras * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      linha.append(barras * 2 + 1, L'\\');
    } else {
      linha.append(barras, L'\\');
    }
    linha += arg[i];
  }
  linha += L'"';
}

std::pair<std::wstring, Erro> linhaDeComando(const Comando& cmd) {
  // The program name is read by other rules (no escapes): it only needs
  // quotes around blanks, and cannot hold a quote.
  std::wstring programa = utf16(cmd.programa);
  if (programa.find(L'"') != std::wstring::npos) return {{}, Erro::novo("exec: nome de programa com aspas")};
  std::wstring linha;
  if (programa.empty() || programa.find_first_of(L" \t") != std::wstring::npos) {
    linha = L"\"" + programa + L"\"";
  } else {
    linha = programa;
  }
  for (auto& a : cmd.args) {
    if (a.find('\0') != std::string::npos) return {{}, Erro::novo("exec: argumento com caractere nulo")};
    linha += L' ';
    citar(linha, utf16(a));
  }
  if (linha.size() >= 32767) return {{}, Erro::novo("exec: linha de comando longa demais")};
  return {linha, {}};
}

bool menorSemCaixa(const std::wstring& a, const std::wstring& b) {
  return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
         CSTR_LESS_THAN;
}

bool iguaisSemCaixa(const std::wstring& a, const std::wstring& b) {
  return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// Ours with the extra variables, in the sorted order Windows keeps; names
// compare without case, as Windows compares them.
std::pair<std::vector<wchar_t>, Erro> blocoDeAmbiente(const std::map<std::string, std::string>& extra) {
  std::vector<std::pair<std::wstring, std::wstring>> itens;  // name, whole entry
  if (wchar_t* bloco = ::GetEnvironmentStringsW()) {
    for (const wchar_t* p = bloco; *p; p += wcslen(p) + 1) {
      std::wstring entrada(p);
      // Names like "=C:" start with the separator itself.
      auto igual = entrada.find(L'=', 1);
      itens.emplace_back(entrada.substr(0, igual), entrada);
    }
    ::FreeEnvironmentStringsW(bloco);
  }
  for (auto& [k, v] : extra) {
    if (k.empty() || k.find('=') != std::string::npos || k.find('\0') != std::string::npos ||
        v.find('\0') != std::string::npos) {
      return {{}, Erro::novo("exec: variável de ambiente inválida: " + k)};
    }
    std::wstring nome = utf16(k);
    std::erase_if(itens, [&](auto& i) { return iguaisSemCaixa(i.first, nome); });
    itens.emplace_back(nome, nome + L"=" + utf16(v));
  }
  std::stable_sort(itens.begin(), itens.end(), [](auto& a, auto& b) { return menorSemCaixa(a.first, b.first); });
  std::vector<wchar_t> r;
  for (auto& [nome, entrada] : itens) {
    r.insert(r.end(), entrada.begin(), entrada.end());
    r.push_back(L'\0');
  }
  if (r.empty()) r.push_back(L'\0');
  r.push_back(L'\0');
  return {r, {}};
}

// An inheritable copy of h for the child (closed by the caller after the
// start); INVALID_HANDLE_VALUE on failure.
HANDLE copiaHerdavel(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return INVALID_HANDLE_VALUE;
  HANDLE copia = nullptr;
  HANDLE eu = ::GetCurrentProcess();
  if (!::DuplicateHandle(eu, h, eu, &copia, 0, TRUE, DUPLICATE_SAME_ACCESS)) return INVALID_HANDLE_VALUE;
  return copia;
}

// A pipe whose read end we use with overlapped reads (so one thread can wait
// on the process, the output and a cancellation at once) and whose write end
// the child inherits.
Erro criarTubo(HANDLE& leitura, HANDLE& escrita) {
  static std::atomic<unsigned> contador{0};
  wchar_t nome[128];
  swprintf(nome, 128, L"\\\\.\\pipe\\quiral-%lu-%u-%llu", ::GetCurrentProcessId(), contador.fetch_add(1),
           static_cast<unsigned long long>(::GetTickCount64()));
  leitura = ::CreateNamedPipeW(nome, PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                               PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
                               65536, 0, nullptr);
  if (leitura == INVALID_HANDLE_VALUE) {
    leitura = nullptr;
    return erroSistema("CreateNamedPipeW", ::GetLastError());
  }
  SECURITY_ATTRIBUTES herdavel{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  escrita = ::CreateFileW(nome, GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0, &herdavel, OPEN_EXISTING, 0, nullptr);
  if (escrita == INVALID_HANDLE_VALUE) {
    DWORD e = ::GetLastError();
    escrita = nullptr;
    fecharHandle(leitura);
    return erroSistema("CreateFileW pipe", e);
  }
  return {};
}

}  // namespace

std::string procurarNoPath(const std::string& nome) {
  if (nome.empty()) return {};
  return utf8(procurarW(utf16(nome)));
}

bool Job::criar() {
  std::lock_guard<std::mutex> l(g_muJob);
  if (g_job.load()) return true;
  HANDLE j = ::CreateJobObjectW(nullptr, nullptr);
  if (!j) return false;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(j, JobObjectExtendedLimitInformation, &info, sizeof info)) {
    ::CloseHandle(j);
    return false;
  }
  g_job.store(j);
  return true;
}

bool Job::existe() { return g_job.load() != nullptr; }

Erro Job::adicionar(const Processo& p) {
  HANDLE job = g_job.load();
  if (!job) return Erro::novo("job indisponível");
  if (p.pid() <= 0) return Erro::novo("processo não iniciado");
  // Started processes join the job before they run; asking again is a no-op
  // (and must not fail for a tool that has already ended).
  BOOL dentro = FALSE;
  if (p.processo_ && ::IsProcessInJob(p.processo_, job, &dentro) && dentro) return {};
  // One started before the job (or that the job refused) is in a job of its
  // own only; assigning it now would nest the kill-on-close job under that
  // one, and a kill of its tree would then reach every other process of ours.
  if (p.arvore_) return Erro::novo("processo num job próprio, fora do job do programa");
  HANDLE h = ::OpenProcess(PROCESS_TERMINATE | PROCESS_SET_QUOTA, FALSE, static_cast<DWORD>(p.pid()));
  if (!h) return erroSistema("OpenProcess", ::GetLastError());
  Erro e;
  if (!::AssignProcessToJobObject(job, h)) e = erroSistema("AssignProcessToJobObject", ::GetLastError());
  ::CloseHandle(h);
  return e;
}

// The job keeps track of its processes itself.
void Job::esquecer(int) {}

std::pair<std::unique_ptr<Processo>, Erro> Processo::iniciar(const Comando& cmd) {
  std::wstring caminho = cmd.programa.empty() ? std::wstring() : procurarW(utf16(cmd.programa));
  if (caminho.empty()) {
    return {nullptr, Erro::novo("exec: \"" + cmd.programa + "\": programa não encontrado")};
  }
  // Windows would run a batch file through cmd.exe, whose quoting rules
  // differ: an argument could then become a command.
  if (auto ext = extensao(caminho); ext == L".bat" || ext == L".cmd") {
    return {nullptr, Erro::novo("exec: \"" + cmd.programa + "\": arquivo de lote não é executado")};
  }
  auto [linha, el] = linhaDeComando(cmd);
  if (el) return {nullptr, el};
  std::vector<wchar_t> linhaMutavel(linha.begin(), linha.end());
  linhaMutavel.push_back(L'\0');
  std::vector<wchar_t> amb;
  if (!cmd.ambienteExtra.empty()) {
    auto [bloco, ea] = blocoDeAmbiente(cmd.ambienteExtra);
    if (ea) return {nullptr, ea};
    amb = std::move(bloco);
  }
  std::wstring pasta = utf16(cmd.pasta);

  // Every handle the child gets is an inheritable copy made here and named
  // in its handle list, so nothing else of ours leaks into it.
  Handles paraOFilho;
  SECURITY_ATTRIBUTES herdavel{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE nul = paraOFilho.guardar(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                &herdavel, OPEN_EXISTING, 0, nullptr));
  if (nul == INVALID_HANDLE_VALUE) return {nullptr, erroSistema("open NUL", ::GetLastError())};
  HANDLE leitura = nullptr;
  HANDLE saida = nul, erro = nul;
  switch (cmd.saida.modo) {
    case Saida::Modo::Nula:
      break;
    case Saida::Modo::Captura: {
      HANDLE escrita = nullptr;
      if (Erro e = criarTubo(leitura, escrita)) return {nullptr, e};
      saida = erro = paraOFilho.guardar(escrita);
      break;
    }
    case Saida::Modo::Descritor: {
      HANDLE h = paraOFilho.guardar(copiaHerdavel(win32::handleDoDescritor(cmd.saida.descritor)));
      if (h == INVALID_HANDLE_VALUE) return {nullptr, Erro::novo("exec: descritor de saída inválido")};
      saida = erro = h;
      break;
    }
    case Saida::Modo::Herdar: {
      HANDLE o = paraOFilho.guardar(copiaHerdavel(::GetStdHandle(STD_OUTPUT_HANDLE)));
      HANDLE e = paraOFilho.guardar(copiaHerdavel(::GetStdHandle(STD_ERROR_HANDLE)));
      if (o != INVALID_HANDLE_VALUE) saida = o;
      if (e != INVALID_HANDLE_VALUE) erro = e;
      break;
    }
  }
  std::vector<HANDLE> herdados{nul};
  for (HANDLE h : {saida, erro})
    if (std::find(herdados.begin(), herdados.end(), h) == herdados.end()) herdados.push_back(h);

  // A process that is not detached is born inside the program's kill-on-close
  // job: were this process killed between the creation and the assignment
  // below, the suspended child would otherwise stay behind for good, holding
  // its handles.
  HANDLE jobDeNascenca = cmd.desacoplado ? nullptr : g_job.load();
  const DWORD nAtributos = jobDeNascenca ? 2 : 1;
  SIZE_T tamanho = 0;
  ::InitializeProcThreadAttributeList(nullptr, nAtributos, 0, &tamanho);
  std::vector<char> memoriaAtributos(tamanho);
  auto atributos = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(memoriaAtributos.data());
  if (!::InitializeProcThreadAttributeList(atributos, nAtributos, 0, &tamanho)) {
    DWORD e = ::GetLastError();
    fecharHandle(leitura);
    return {nullptr, erroSistema("InitializeProcThreadAttributeList", e)};
  }
  struct Liberar {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~Liberar() { ::DeleteProcThreadAttributeList(a); }
  } liberar{atributos};
  if (!::UpdateProcThreadAttribute(atributos, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, herdados.data(),
                                   herdados.size() * sizeof(HANDLE), nullptr, nullptr)) {
    DWORD e = ::GetLastError();
    fecharHandle(leitura);
    return {nullptr, erroSistema("UpdateProcThreadAttribute", e)};
  }
  if (jobDeNascenca &&
      !::UpdateProcThreadAttribute(atributos, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, &jobDeNascenca, sizeof(HANDLE),
                                   nullptr, nullptr)) {
    DWORD e = ::GetLastError();
    fecharHandle(leitura);
    return {nullptr, erroSistema("UpdateProcThreadAttribute", e)};
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul;
  si.StartupInfo.hStdOutput = saida;
  si.StartupInfo.hStdError = erro;
  if (cmd.janelaOculta) {
    si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
  }
  si.lpAttributeList = atributos;

  // Started suspended so it joins the jobs before it can start anything of
  // its own that could escape them.
  DWORD flags = cmd.flagsCriacao | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED |
                CREATE_NEW_PROCESS_GROUP;
  PROCESS_INFORMATION pi{};
  auto criar = [&](DWORD f) {
    return ::CreateProcessW(caminho.c_str(), linhaMutavel.data(), nullptr, nullptr, TRUE, f,
                            amb.empty() ? nullptr : amb.data(), pasta.empty() ? nullptr : pasta.c_str(),
                            &si.StartupInfo, &pi);
  };
  BOOL ok;
  if (cmd.desacoplado) {
    // A detached program leaves any job we were started in, where that job
    // allows it.
    ok = criar(flags | CREATE_BREAKAWAY_FROM_JOB);
    if (!ok && ::GetLastError() == ERROR_ACCESS_DENIED) ok = criar(flags);
  } else {
    ok = criar(flags);
  }
  if (!ok) {
    DWORD e = ::GetLastError();
    fecharHandle(leitura);
    return {nullptr, erroSistema("exec " + cmd.programa, e)};
  }

  HANDLE arvore = nullptr;
  if (!cmd.desacoplado) {
    // The kill-on-close job first, then a job of its own nested under it:
    // that one ends the whole tree on a kill.
    if (HANDLE job = g_job.load()) ::AssignProcessToJobObject(job, pi.hProcess);
    arvore = ::CreateJobObjectW(nullptr, nullptr);
    if (arvore && !::AssignProcessToJobObject(arvore, pi.hProcess)) fecharHandle(arvore);
  }
  if (::ResumeThread(pi.hThread) == static_cast<DWORD>(-1)) {
    DWORD e = ::GetLastError();
    ::TerminateProcess(pi.hProcess, 1);
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    fecharHandle(arvore);
    fecharHandle(leitura);
    return {nullptr, erroSistema("ResumeThread", e)};
  }
  ::CloseHandle(pi.hThread);

  std::unique_ptr<Processo> p(new Processo());
  p->pid_ = static_cast<int>(pi.dwProcessId);
  p->processo_ = pi.hProcess;
  p->arvore_ = arvore;
  p->tubo_ = leitura;
  p->desacoplado_ = cmd.desacoplado;
  return {std::move(p), Erro()};
}

Processo::~Processo() {
  if (!reaped_ && processo_ && !desacoplado_) {
    matar();
    esperar(Contexto::fundo());
  }
  fecharHandle(processo_);
  fecharHandle(arvore_);
  fecharHandle(tubo_);
}

void Processo::matar() {
  if (reaped_ || !processo_) return;
  if (!desacoplado_ && arvore_) ::TerminateJobObject(arvore_, 1);
  ::TerminateProcess(processo_, 1);
}

std::optional<Erro> Processo::esperarPor(Duracao limite) {
  if (reaped_) return Erro::novo("processo já esperado");
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limite).count();
  DWORD espera = ms <= 0 ? 0 : ms >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
  if (::WaitForSingleObject(processo_, espera) != WAIT_OBJECT_0) return std::nullopt;
  return esperar(Contexto::fundo());
}

Erro Processo::esperar(const Contexto& ctx, const std::function<void(std::string_view)>& aoLer) {
  if (reaped_) return Erro::novo("processo já esperado");
  HANDLE tubo = tubo_;
  HANDLE acorda = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  Registro reg;
  if (acorda) reg = ctx.aoTerminar([acorda] { ::SetEvent(acorda); });
  OVERLAPPED ov{};
  ov.hEvent = tubo ? ::CreateEventW(nullptr, TRUE, FALSE, nullptr) : nullptr;
  if (tubo && !ov.hEvent) fecharHandle(tubo);
  char buf[16384];
  bool pendente = false;

  auto entregar = [&](DWORD n) {
    if (n > 0 && aoLer) aoLer(std::string_view(buf, n));
  };
  // Reads until a read has to wait; false once the pipe is closed.
  auto ler = [&] {
    while (tubo && !pendente) {
      ::ResetEvent(ov.hEvent);
      DWORD n = 0;
      if (::ReadFile(tubo, buf, sizeof buf, nullptr, &ov)) {
        if (::GetOverlappedResult(tubo, &ov, &n, FALSE)) {
          entregar(n);
          continue;
        }
      } else if (::GetLastError() == ERROR_IO_PENDING) {
        pendente = true;
        return;
      }
      fecharHandle(tubo);  // every writer has closed it
    }
  };
  // Takes a finished read; false when it is still running.
  auto colher = [&](bool aguardar) {
    DWORD n = 0;
    if (::GetOverlappedResult(tubo, &ov, &n, aguardar ? TRUE : FALSE)) {
      pendente = false;
      entregar(n);
      return true;
    }
    DWORD e = ::GetLastError();
    if (e == ERROR_IO_INCOMPLETE) return false;
    pendente = false;
    if (e != ERROR_OPERATION_ABORTED) fecharHandle(tubo);  // every writer has closed it
    return true;
  };

  bool cancelado = false;
  bool saiu = false;
  ler();
  while (!saiu && !cancelado) {
    HANDLE espera[3];
    DWORD n = 0;
    espera[n++] = processo_;
    const DWORD nenhum = 99;
    DWORD iAcorda = acorda ? n : nenhum;
    if (acorda) espera[n++] = acorda;
    DWORD iTubo = pendente ? n : nenhum;
    if (pendente) espera[n++] = ov.hEvent;
    DWORD r = ::WaitForMultipleObjects(n, espera, FALSE, acorda ? INFINITE : 50);
    if (r == WAIT_OBJECT_0) {
      saiu = true;
    } else if (r == WAIT_OBJECT_0 + iAcorda) {
      cancelado = true;
    } else if (r == WAIT_OBJECT_0 + iTubo) {
      colher(false);
      ler();
    } else if (r == WAIT_FAILED) {
      ::Sleep(10);
    }
    if (ctx.terminado()) cancelado = true;
  }
  if (cancelado && !saiu) {
    matar();
    ::WaitForSingleObject(processo_, INFINITE);
  }
  reaped_ = true;
  // What the process wrote before it ended is in the pipe already; a
  // grandchild that keeps the pipe open is not waited for.
  while (tubo) {
    if (pendente && !colher(false)) {
      ::CancelIoEx(tubo, &ov);
      colher(true);
      DWORD disponivel = 0;
      if (!tubo || !::PeekNamedPipe(tubo, nullptr, 0, nullptr, &disponivel, nullptr) || disponivel == 0) break;
    }
    ler();
  }
  fecharHandle(tubo);
  tubo_ = nullptr;
  if (ov.hEvent) ::CloseHandle(ov.hEvent);
  reg.soltar();
  if (acorda) ::CloseHandle(acorda);

  if (cancelado && !saiu) {
    Erro e = ctx.erro() ? ctx.erro() : ErrCancelado;
    return Erro::embrulhar("processo morto: ", e);
  }
  DWORD codigo = 0;
  if (!::GetExitCodeProcess(processo_, &codigo)) return erroSistema("GetExitCodeProcess", ::GetLastError());
  if (codigo == 0) return {};
  return Erro::novo("código de saída " + std::to_string(codigo));
}

}  // namespace os
