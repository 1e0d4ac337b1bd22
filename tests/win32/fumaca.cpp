// Checks the Win32 backend of platform/os and platform/http on a real (or
// Wine's) Windows: processes, jobs, pipes, the exclusive listener, folders,
// files and the HTTP server's stop. The same program plays the child
// processes ("fumaca filho <modo> ...").
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <shellapi.h>
#include <io.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http/http.hpp"
#include "os/log.hpp"
#include "os/processo.hpp"
#include "os/sistema.hpp"

using namespace std::chrono_literals;

namespace {

// The first call, with no buffer, only measures. As the byte count is passed explicitly, no
// terminator is counted and n is the exact length. Empty input returns early because the API
// treats a zero length as an error.
std::wstring w(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring r(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), r.data(), n);
  return r;
}

// The way back from w, in the same two steps: "ção" is 3 UTF-16 units and becomes 5 bytes.
std::string u(const std::wstring& s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string r(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), r.data(), n, nullptr, nullptr);
  return r;
}

// Writes straight to the handle, past the C run time: no buffer delays one stream behind the
// other, and "\n" is not turned into "\r\n". The checks that compare output byte for byte rely on
// both.
void escrever(DWORD qual, const std::string& s) {
  DWORD n;
  WriteFile(GetStdHandle(qual), s.data(), static_cast<DWORD>(s.size()), &n, nullptr);
}
void out(const std::string& s) { escrever(STD_OUTPUT_HANDLE, s); }
void err(const std::string& s) { escrever(STD_ERROR_HANDLE, s); }

std::string exe() {
  wchar_t buf[32768];
  DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
  return u(std::wstring(buf, n));
}

// A file that does not exist yet reads as an empty string, which lets callers poll for a pid file
// without handling an error.
std::string lerArquivo(const std::string& caminho) {
  std::ifstream f(std::filesystem::path(w(caminho)), std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Every process these checks look at by id is this program: an id whose
// process has ended can name another program of the prefix soon after.
HANDLE esteProgramaEm(DWORD pid, DWORD acesso) {
  HANDLE h = OpenProcess(acesso | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!h) return nullptr;
  wchar_t buf[32768];
  DWORD n = 32768;
  // An ended process can still be opened while somebody holds a handle to it, so a wait of zero
  // comes first: WAIT_TIMEOUT means it is still running. The image path is compared ignoring case,
  // as Windows paths are. On a match the caller owns the handle and must close it.
  if (WaitForSingleObject(h, 0) == WAIT_TIMEOUT && QueryFullProcessImageNameW(h, 0, buf, &n) &&
      CompareStringOrdinal(buf, static_cast<int>(n), w(exe()).c_str(), -1, TRUE) == CSTR_EQUAL)
    return h;
  CloseHandle(h);
  return nullptr;
}

bool vivo(DWORD pid) {
  HANDLE h = esteProgramaEm(pid, 0);
  if (h) CloseHandle(h);
  return h != nullptr;
}

// Polls every 20 ms. A pid of 0 cannot be opened and so counts as dead at once; callers must check
// separately that they got a real pid.
bool morreEm(DWORD pid, std::chrono::milliseconds limite) {
  auto fim = std::chrono::steady_clock::now() + limite;
  while (vivo(pid)) {
    if (std::chrono::steady_clock::now() > fim) return false;
    Sleep(20);
  }
  return true;
}

// Starts a grandchild with a plain CreateProcess, as any tool would.
DWORD iniciarNeto(const std::wstring& args, bool herdar) {
  // CreateProcessW may write into its command line, so it gets a mutable string of our own.
  // Closing both handles afterwards does not end the grandchild; from then on it is known only by
  // its pid, or 0 if it did not start.
  std::wstring linha = L"\"" + w(exe()) + L"\" filho " + args;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, linha.data(), nullptr, nullptr, herdar, 0, nullptr, nullptr, &si, &pi)) return 0;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return pi.dwProcessId;
}

// The child's side of the checks. Each mode shows one behaviour that the parent judges by output,
// exit code or pid files. Modes that read a[1] expect the caller to have passed it; an unknown
// mode ends with 99.
int filho(const std::vector<std::string>& a) {
  const std::string& modo = a[0];
  if (modo == "eco") {
    out("um\n");
    err("dois\n");
    out("tres\n");
    err("quatro\n");
    return 0;
  }
  if (modo == "muito") {  // more than any pipe buffer holds
    std::string bloco(4096, 'x');
    // 256 blocks of 4096 bytes make 1048576, the 1 << 20 characters the parent expects before
    // "fim".
    for (int i = 0; i < 256; ++i) out(bloco);
    err("fim\n");
    return 0;
  }
  if (modo == "sair") {
    out("saindo\n");
    return std::stoi(a[1]);
  }
  if (modo == "args") {
    for (size_t i = 1; i < a.size(); ++i) out("[" + a[i] + "]\n");
    return 0;
  }
  if (modo == "pasta") {
    wchar_t buf[MAX_PATH];
    DWORD n = GetCurrentDirectoryW(MAX_PATH, buf);
    out(u(std::wstring(buf, n)) + "\n");
    err("erro\n");
    return 0;
  }
  if (modo == "ambiente") {
    // The first character of PATH is added to show that the inherited environment is still there
    // beside the extra variable.
    out(os::variavel(a[1]) + "|" + os::variavel("PATH").substr(0, 1) + "\n");
    return 0;
  }
  if (modo == "janela") {
    STARTUPINFOW si{};
    GetStartupInfoW(&si);
    out(std::to_string((si.dwFlags & STARTF_USESHOWWINDOW) ? 1 : 0) + " " + std::to_string(si.wShowWindow) + "\n");
    return 0;
  }
  if (modo == "dormir") {
    Sleep(static_cast<DWORD>(std::stoul(a[1])));
    out("tarde\n");
    return 0;
  }
  if (modo == "neto") {  // neto <pid file>: a grandchild, then wait
    DWORD pid = iniciarNeto(L"dormir 30000", FALSE);
    std::ofstream(std::filesystem::path(w(a[1]))) << pid;
    Sleep(30000);
    return 0;
  }
  if (modo == "netoSegura") {  // a grandchild holds our output open
    // Inheriting our handles, the grandchild keeps the output pipe's write end open for 5 s after
    // this process has exited, so a reader waiting for the end of the pipe would wait that long.
    iniciarNeto(L"dormir 5000", TRUE);
    out("antes\n");
    return 0;
  }
  if (modo == "dono") {  // dono <pid file>: makes the job, starts a tree in it, waits to be killed
    // This process is started before the job exists, so that adding it below can be seen to fail.
    // Each step has its own exit code, from 2 to 6, which tells where the setup stopped.
    os::Comando antes;
    antes.programa = exe();
    antes.args = {"filho", "dormir", "60000"};
    auto [pa, ea] = os::Processo::iniciar(antes);
    if (ea) return 5;
    if (!os::Job::criar()) return 2;
    // Too late for the job, and it says so rather than nesting the job
    // under the earlier process's own.
    if (!os::Job::adicionar(*pa)) return 6;
    pa->matar();
    pa->esperar(os::Contexto::fundo());
    os::Comando c;
    c.programa = exe();
    // The child in turn starts a grandchild and writes that pid to "<pid file>.neto", while the
    // child's own pid goes to the plain name. The parent thus learns both levels of the tree.
    c.args = {"filho", "neto", a[1] + ".neto"};
    auto [p, e] = os::Processo::iniciar(c);
    if (e) return 3;
    if (os::Job::adicionar(*p)) return 4;
    std::ofstream(std::filesystem::path(w(a[1]))) << p->pid();
    p.release();  // we die first
    Sleep(60000);
    return 0;
  }
  return 99;
}

int g_ok = 0, g_falhas = 0;

// Counts the result and prints it. The detail appears only on failure, and the flush keeps the
// lines already reported visible should a later check hang or crash.
void verificar(bool cond, const std::string& nome, const std::string& detalhe = "") {
  if (cond) {
    ++g_ok;
    std::printf("ok    %s\n", nome.c_str());
  } else {
    ++g_falhas;
    std::printf("FALHA %s%s%s\n", nome.c_str(), detalhe.empty() ? "" : ": ", detalhe.c_str());
  }
  std::fflush(stdout);
}

struct Execucao {
  std::string saida;
  os::Erro erro;
};

// Runs this same program as "filho <args>" and gathers its output until it ends or ctx does.
// ajustar is called last, so it can override anything set here. A failure to start comes back in
// erro with empty output, in the same place as a failed exit.
Execucao rodar(const os::Contexto& ctx, std::vector<std::string> args, std::function<void(os::Comando&)> ajustar = {}) {
  os::Comando c;
  c.programa = exe();
  c.args = {"filho"};
  c.args.insert(c.args.end(), args.begin(), args.end());
  c.saida = os::Saida::capturar();
  if (ajustar) ajustar(c);
  auto [p, e] = os::Processo::iniciar(c);
  if (e) return {"", e};
  Execucao r;
  r.erro = p->esperar(ctx, [&](std::string_view s) { r.saida.append(s); });
  return r;
}

std::string pastaTemp() {
  wchar_t buf[MAX_PATH];
  GetTempPathW(MAX_PATH, buf);
  // Pid and tick count keep runs apart. The accented ending makes every path built on this folder
  // contain non-ASCII characters, so the file and process checks using it exercise the UTF-8
  // conversion too.
  std::string p = u(buf) + "fumaca-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount64()) +
                  "-ção";
  os::criarPastas(p, 0755);
  return p;
}

void processos(const std::string& tmp) {
  // The child alternates between stdout and stderr, so the expected string appears only if both
  // arrive in one stream in the order written.
  auto r = rodar(os::Contexto::fundo(), {"eco"});
  verificar(!r.erro && r.saida == "um\ndois\ntres\nquatro\n", "saída e erro intercalados na ordem", r.saida);

  r = rodar(os::Contexto::fundo(), {"muito"});
  verificar(!r.erro && r.saida == std::string(1 << 20, 'x') + "fim\n", "saída maior que o tubo",
            std::to_string(r.saida.size()));

  r = rodar(os::Contexto::fundo(), {"sair", "3"});
  verificar(r.erro.mensagem() == "código de saída 3" && r.saida == "saindo\n", "código de saída", r.erro.mensagem());

  // Each value strains a different quoting rule: an empty argument needs quotes to exist at all,
  // and backslashes count as escapes only before a quote. "fim com barra \" needs quotes for its
  // spaces, so its last backslash must be doubled or it would escape the closing quote. %PATH%
  // must arrive unexpanded.
  std::vector<std::string> args = {"simples", "com espaço", "", "aspas\"dentro", "barra\\", "barras\\\\\"aspas",
                                   "\\\\servidor\\c", "fim com barra \\", "ação 日本語", "tab\there", "%PATH%"};
  std::vector<std::string> pedido = {"args"};
  pedido.insert(pedido.end(), args.begin(), args.end());
  r = rodar(os::Contexto::fundo(), pedido);
  std::string esperado;
  for (auto& a : args) esperado += "[" + a + "]\n";
  verificar(!r.erro && r.saida == esperado, "argumentos chegam intactos", r.saida);

  {
    // Many arguments made of the characters that quoting must get right.
    const char* pecas[] = {"a", " ", "\t", "\"", "\\", "ç", "\\\""};
    // A fixed seed gives the same 300 arguments on every run, so a failure can be repeated. The
    // higher bits are used because the low bits of this kind of generator repeat quickly.
    uint32_t semente = 12345;
    auto proximo = [&] {
      semente = semente * 1103515245u + 12345u;
      return (semente >> 16) & 0x7fff;
    };
    std::vector<std::string> muitos = {"args"};
    std::string esperadoMuitos;
    for (int i = 0; i < 300; ++i) {
      std::string arg;
      // Each argument has 0 to 8 pieces, so empty ones occur as well.
      for (uint32_t n = proximo() % 9; n > 0; --n) arg += pecas[proximo() % 7];
      muitos.push_back(arg);
      esperadoMuitos += "[" + arg + "]\n";
    }
    r = rodar(os::Contexto::fundo(), muitos);
    verificar(!r.erro && r.saida == esperadoMuitos, "argumentos ao acaso chegam intactos", r.saida.substr(0, 200));
  }

  os::Comando ausente;
  ausente.programa = "programa-que-nao-existe";
  auto [pa, ea] = os::Processo::iniciar(ausente);
  verificar(!pa && ea && ea.mensagem().find("programa não encontrado") != std::string::npos, "programa ausente",
            ea.mensagem());

  {
    // Long enough for a loaded Wine to start the grandchild and write its
    // pid before the deadline; the child itself would sleep for 30 s.
    auto [ctx, c] = os::Contexto::comLimite(os::Contexto::fundo(), 4s);
    std::string arq = tmp + "\\neto.pid";
    auto inicio = std::chrono::steady_clock::now();
    r = rodar(ctx, {"neto", arq});
    // 20 s lies between the 4 s deadline and the child's own 30 s sleep, so it tells a kill from a
    // natural end even on a slow machine.
    bool rapido = std::chrono::steady_clock::now() - inicio < 20s;
    verificar(rapido && os::eh(r.erro, os::ErrPrazoEsgotado) && r.erro.mensagem() == "processo morto: prazo esgotado",
              "prazo mata o filho", r.erro.mensagem());
    // The leading "0" makes a missing or empty pid file parse as 0 instead of making stoul throw,
    // and leaves a real number unchanged: "01234" is still 1234 in base ten.
    DWORD neto = static_cast<DWORD>(std::stoul("0" + lerArquivo(arq)));
    verificar(neto != 0 && morreEm(neto, 10000ms), "prazo mata também o neto", "neto " + std::to_string(neto));
  }

  {
    auto [ctx, cancelar] = os::Contexto::comCancelamento(os::Contexto::fundo());
    // The init-capture is needed because a C++17 lambda cannot capture a structured binding by
    // name.
    std::thread t([c = cancelar] {
      Sleep(200);
      c();
    });
    r = rodar(ctx, {"dormir", "30000"});
    t.join();
    verificar(r.erro.mensagem() == "processo morto: contexto cancelado" && os::eh(r.erro, os::ErrCancelado),
              "cancelamento mata o filho", r.erro.mensagem());
  }

  {
    auto inicio = std::chrono::steady_clock::now();
    r = rodar(os::Contexto::fundo(), {"netoSegura"});
    // The limit must stay below the 5 s for which the grandchild holds the pipe; otherwise waiting
    // for the pipe to close would pass as well.
    bool rapido = std::chrono::steady_clock::now() - inicio < 3s;
    verificar(rapido && !r.erro && r.saida == "antes\n", "neto segurando o tubo não prende", r.saida);
  }

  {
    // An inheritable pipe of ours must not reach the child: once we close
    // our write end, the pipe is broken at once.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE le, es;
    CreatePipe(&le, &es, &sa, 0);
    os::Comando c;
    c.programa = exe();
    c.args = {"filho", "dormir", "2000"};
    c.saida = os::Saida::capturar();
    auto [p, e] = os::Processo::iniciar(c);
    CloseHandle(es);
    bool quebrado = false;
    // A copy of the write end in the child would keep the pipe whole for the 2 s it sleeps. The
    // polling lasts about 50 x 20 ms = 1 s, so it cannot mistake the child's exit for a handle
    // that was never inherited.
    for (int i = 0; i < 50 && !quebrado; ++i) {
      DWORD n;
      if (!PeekNamedPipe(le, nullptr, 0, nullptr, &n, nullptr) && GetLastError() == ERROR_BROKEN_PIPE) quebrado = true;
      else Sleep(20);
    }
    CloseHandle(le);
    verificar(!e && quebrado, "só os três handles padrão chegam ao filho");
    if (p) p->matar();
  }

  {
    std::string log = tmp + "\\saida.log";
    auto [fd, e] = os::abrirParaAcrescentar(log, 0644);
    os::log::definirSaida(fd);
    os::log::logf("antes do filho %d", 7);
    os::Comando c;
    c.programa = exe();
    c.args = {"filho", "pasta"};
    c.pasta = tmp;
    c.saida = os::Saida::para(fd);
    auto [p, e2] = os::Processo::iniciar(c);
    os::Erro fim = e2 ? e2 : p->esperar(os::Contexto::fundo());
    os::log::logf("depois");
    os::log::definirSaida(-1);
    std::string texto = lerArquivo(log);
    auto l1 = texto.find('\n');
    // The log prefix, date and time with a trailing space, is 20 characters long, with separators
    // at 4, 7, 10 and 13; the message therefore starts at 20 and runs to the first newline, l1.
    bool formato = texto.size() > 20 && texto[4] == '/' && texto[7] == '/' && texto[10] == ' ' && texto[13] == ':' &&
                   texto.compare(20, l1 - 20, "antes do filho 7") == 0;
    // The child's two lines must begin exactly at the end of the first log line, and "depois" must
    // close the file. If either writer wrote from its own offset instead of appending, one text
    // would overwrite the other.
    verificar(!e && !fim && formato && texto.find("\n" + tmp + "\nerro\n") == l1 &&
                  texto.size() > 9 && texto.compare(texto.size() - 7, 7, "depois\n") == 0,
              "pasta de trabalho e saída para descritor, acrescentando", texto);
  }

  {
    r = rodar(os::Contexto::fundo(), {"ambiente", "QUIRAL_FUMACA"},
              [](os::Comando& c) { c.ambienteExtra = {{"QUIRAL_FUMACA", "valor ção"}}; });
    verificar(!r.erro && r.saida == "valor ção|" + os::variavel("PATH").substr(0, 1) + "\n", "ambiente extra",
              r.saida);
  }

  {
    r = rodar(os::Contexto::fundo(), {"janela"}, [](os::Comando& c) {
      c.janelaOculta = true;
      c.flagsCriacao = 0x08000000;  // CREATE_NO_WINDOW
    });
    // The child prints "1 0" when its start information has STARTF_USESHOWWINDOW set and a show
    // command of 0, which is SW_HIDE.
    verificar(!r.erro && r.saida == "1 0\n", "janela oculta", r.saida);
  }

  {
    os::Comando c;
    c.programa = exe();
    c.args = {"filho", "dormir", "1500"};
    auto [p, e] = os::Processo::iniciar(c);
    // The child sleeps 1500 ms, so at 100 ms there must be no outcome yet, and within 10 s there
    // must be one that holds no error.
    auto cedo = p->esperarPor(100ms);
    auto depois = p->esperarPor(10s);
    verificar(!e && !cedo && depois && !*depois && p->terminou(), "esperarPor");
  }

  {
    os::Comando c;
    c.programa = exe();
    c.args = {"filho", "dormir", "30000"};
    auto [p, e] = os::Processo::iniciar(c);
    p->matar();
    // A direct kill is reported as exit code 1, unlike an end by context, whose message starts
    // with "processo morto".
    verificar(!e && p->esperar(os::Contexto::fundo()).mensagem() == "código de saída 1", "matar");
  }

  {
    os::Comando c;
    c.programa = exe();
    c.args = {"filho", "dormir", "5000"};
    c.desacoplado = true;
    auto [p, e] = os::Processo::iniciar(c);
    // The pid is saved before reset, which destroys the only object that knows it.
    DWORD pid = e ? 0 : static_cast<DWORD>(p->pid());
    p.reset();
    Sleep(100);
    verificar(pid && vivo(pid), "desacoplado sobrevive ao Processo");
    // Ends the detached child instead of leaving it to sleep out its 5 s. Opening it through
    // esteProgramaEm ensures that a reused pid does not get an unrelated program terminated.
    if (HANDLE h = esteProgramaEm(pid, PROCESS_TERMINATE)) {
      TerminateProcess(h, 0);
      CloseHandle(h);
    }
  }

  {
    std::string arq = tmp + "\\dono.pid";
    os::Comando c;
    c.programa = exe();
    c.args = {"filho", "dono", arq};
    auto [dono, e] = os::Processo::iniciar(c);
    DWORD membro = 0, neto = 0;
    // Allows about 250 x 20 ms = 5 s for both pid files to appear.
    for (int i = 0; i < 250 && (!membro || !neto); ++i) {
      Sleep(20);
      membro = static_cast<DWORD>(std::stoul("0" + lerArquivo(arq)));
      neto = static_cast<DWORD>(std::stoul("0" + lerArquivo(arq + ".neto")));
    }
    // Both must be alive before the owner is killed ("11"); otherwise processes that had ended by
    // themselves would count as ended by the job.
    std::string antes = std::to_string(vivo(membro)) + std::to_string(vivo(neto));
    bool vivos = membro && neto && antes == "11";
    // The owner dies outright, as quiral would when ended from the task manager.
    HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(dono->pid()));
    // TerminateProcess gives the owner no chance to run any cleanup code, so the end of the tree
    // cannot come from the owner itself.
    TerminateProcess(h, 9);
    CloseHandle(h);
    dono->esperar(os::Contexto::fundo());
    bool m1 = morreEm(membro, 5000ms), m2 = morreEm(neto, 5000ms);
    verificar(!e && vivos && m1 && m2, "o job encerra a árvore quando o dono morre",
              std::to_string(membro) + "/" + std::to_string(neto) + " vivos=" + antes +
                  " mortos=" + std::to_string(m1) + std::to_string(m2));
  }

  {
    std::string cmd = os::procurarNoPath("cmd");
    std::string baixo;
    // Lowercased because the extension may come from PATHEXT, often in capitals. "\cmd.exe" has 8
    // characters, and the size test keeps the subtraction below from wrapping around.
    for (char ch : cmd) baixo += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    verificar(baixo.size() > 8 && baixo.compare(baixo.size() - 8, 8, "\\cmd.exe") == 0, "procurarNoPath com PATHEXT",
              cmd);
    std::string pasta = tmp + "\\bin";
    os::criarPastas(pasta, 0755);
    // Not a runnable program: it is only looked up, never started.
    os::escreverArquivo(pasta + "\\ferramenta.exe", "MZ", 0755);
    os::escreverArquivo(pasta + "\\lote.bat", "@echo oi\r\n", 0755);
    std::string path = os::variavel("PATH");
    SetEnvironmentVariableW(L"PATH", w(pasta + ";" + path).c_str());
    std::string achado = os::procurarNoPath("ferramenta");
    std::string comExt = os::procurarNoPath("ferramenta.exe");
    os::Comando lote;
    lote.programa = "lote";
    auto [pl, el] = os::Processo::iniciar(lote);
    // PATH is put back before the results are judged, so the later checks see the original one.
    SetEnvironmentVariableW(L"PATH", w(path).c_str());
    verificar(achado == pasta + "\\ferramenta.exe" && comExt == achado && os::procurarNoPath("nada-disso").empty(),
              "procurarNoPath numa pasta do PATH", achado);
    verificar(!pl && el.mensagem().find("arquivo de lote") != std::string::npos, "arquivo de lote recusado",
              el.mensagem());
  }
}

// Listeners opened on port 0 get a port chosen by the system; this asks the socket which one,
// converting it from network byte order.
uint16_t portaDe(int fd) {
  sockaddr_in a{};
  int n = sizeof a;
  getsockname(static_cast<SOCKET>(fd), reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

void rede() {
  auto [a, ea] = os::escutarTCP("127.0.0.1", 0);
  uint16_t porta = portaDe(a);
  auto [b, eb] = os::escutarTCP("127.0.0.1", porta);
  verificar(!ea && b == -1 && os::eh(eb, os::ErrEnderecoEmUso), "segunda escuta na mesma porta é \"em uso\"",
            eb.mensagem());
  // Starts at 1, the value of HANDLE_FLAG_INHERIT, so that a failed query fails the check instead
  // of passing it.
  DWORD flags = 1;
  GetHandleInformation(reinterpret_cast<HANDLE>(static_cast<SOCKET>(a)), &flags);
  verificar((flags & HANDLE_FLAG_INHERIT) == 0, "escuta não herdável");
  {
    // Not even a socket that asks to share the address gets it.
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    BOOL um = TRUE;
    // On Windows this option lets a socket bind to a port already in use unless the holder asked
    // for exclusive use, so the refusal shows that the listener did.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&um), sizeof um);
    sockaddr_in end{};
    end.sin_family = AF_INET;
    end.sin_port = htons(porta);
    end.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool recusado = bind(s, reinterpret_cast<sockaddr*>(&end), sizeof end) != 0;
    closesocket(s);
    verificar(recusado, "SO_REUSEADDR alheio não toma a porta");
  }
  os::fecharDescritor(a);
  auto [c, ec] = os::escutarTCP("127.0.0.1", porta);
  verificar(!ec, "porta livre de novo depois de fechar", ec.mensagem());
  os::fecharDescritor(c);

  auto [d, ed] = os::escutarTCP("127.0.0.300", 47998);
  verificar(d == -1 && ed && !os::eh(ed, os::ErrEnderecoEmUso), "endereço inválido não é \"em uso\"", ed.mensagem());
  auto [f, ef] = os::escutarTCP("192.0.2.1", 47998);
  verificar(f == -1 && ef && !os::eh(ef, os::ErrEnderecoEmUso), "endereço alheio não é \"em uso\"", ef.mensagem());

  // The HTTP server over our listener, and its stop with a connection idle.
  auto [fd, e] = os::escutarTCP("127.0.0.1", 0);
  uint16_t p = portaDe(fd);
  auto servidor = std::make_unique<http::Servidor>(fd, [](http::Requisicao& req, http::Resposta& resp) {
    resp.escrever(200, "ola " + req.caminho);
  });
  // servir occupies its thread until parar is called, so the requests are made from this one.
  std::thread t([&] { servidor->servir(); });
  http::Cliente cliente(5s);
  http::Pedido pedido;
  pedido.url = "http://127.0.0.1:" + std::to_string(p) + "/estado";
  auto [resp, er] = cliente.fazer(os::Contexto::fundo(), pedido);
  verificar(!e && !er && resp.status == 200 && resp.corpo == "ola /estado", "servidor HTTP responde",
            er.mensagem());
  {
    // A server that accepts and never answers: the client's own limit, and
    // a context's end, both end the call.
    auto [mudo, em] = os::escutarTCP("127.0.0.1", 0);
    // Nothing here calls accept. The system completes the connection from the listen queue, so the
    // client connects and then waits for a reply that does not come.
    std::string url = "http://127.0.0.1:" + std::to_string(portaDe(mudo)) + "/";
    http::Cliente curto(300ms);
    http::Pedido ped;
    ped.url = url;
    auto t0 = std::chrono::steady_clock::now();
    auto [r1, e1] = curto.fazer(os::Contexto::fundo(), ped);
    bool rapido = std::chrono::steady_clock::now() - t0 < 3s;
    verificar(!em && rapido && os::eh(e1, os::ErrPrazoEsgotado), "limite do cliente contra servidor mudo",
              e1.mensagem());
    auto [ctx, cancelar] = os::Contexto::comCancelamento(os::Contexto::fundo());
    std::thread c([c = cancelar] {
      Sleep(200);
      c();
    });
    t0 = std::chrono::steady_clock::now();
    auto [r2, e2] = http::Cliente().fazer(ctx, ped);
    c.join();
    rapido = std::chrono::steady_clock::now() - t0 < 3s;
    verificar(rapido && os::eh(e2, os::ErrCancelado), "cancelamento do contexto encerra a chamada", e2.mensagem());
    os::fecharDescritor(mudo);
  }
  SOCKET ocioso = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in end{};
  end.sin_family = AF_INET;
  end.sin_port = htons(p);
  end.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // This connection sends no request, and the pause after it gives the server time to accept it.
  // It is closed only after the stop has been timed, so the client hanging up cannot be what frees
  // the server.
  connect(ocioso, reinterpret_cast<sockaddr*>(&end), sizeof end);
  Sleep(100);
  auto inicio = std::chrono::steady_clock::now();
  // The order matters: parar makes servir return, join waits for that, and only then is the server
  // destroyed. Destroying it earlier would leave the thread using a dead object.
  servidor->parar();
  t.join();
  servidor.reset();
  verificar(std::chrono::steady_clock::now() - inicio < 5s, "parar acorda o aceitador e as conexões ociosas");
  closesocket(ocioso);
}

void pastas(const std::string& tmp) {
  auto [cache, ec] = os::pastaCacheUsuario();
  DWORD at = GetFileAttributesW(w(cache).c_str());
  // INVALID_FILE_ATTRIBUTES has all bits set, the directory bit included, so it must be ruled out
  // before that bit is tested.
  verificar(!ec && at != INVALID_FILE_ATTRIBUTES && (at & FILE_ATTRIBUTE_DIRECTORY), "pasta de dados locais", cache);
  auto [prog, ep] = os::pastaDoExecutavel();
  verificar(!ep && os::juntar(prog, "fumaca.exe") == exe(), "pasta do executável", prog);

  std::string funda = os::juntar(tmp, "a\\b/c ção");
  os::Erro e = os::criarPastas(funda, 0755);
  // Creating a folder that already exists must succeed too.
  os::Erro e2 = os::criarPastas(funda, 0755);
  at = GetFileAttributesW(w(funda).c_str());
  verificar(!e && !e2 && at != INVALID_FILE_ATTRIBUTES && (at & FILE_ATTRIBUTE_DIRECTORY), "criarPastas",
            e.mensagem());
  std::error_code erroFs;
  verificar(std::filesystem::is_directory(os::caminhoDe(funda), erroFs) &&
                os::textoDe(os::caminhoDe(funda)) == funda && os::textoDe(std::filesystem::path(w(funda))) == funda,
            "caminhos UTF-8 em std::filesystem");
  std::string arq = os::juntar(funda, "config.json");
  os::escreverArquivo(arq, "{\"a\":\"ção\"}\n", 0644, true);
  // The second text is shorter than the first, so any bytes left over from the old content would
  // show.
  os::Erro e3 = os::escreverArquivo(arq, "curto", 0644);
  verificar(!e3 && lerArquivo(arq) == "curto", "escreverArquivo substitui", lerArquivo(arq));
  auto [fd, ea] = os::abrirParaAcrescentar(arq, 0644);
  os::Erro e5 = os::escreverTudo(fd, " e mais");
  // This is a C run-time descriptor for a file, hence _close; the sockets in rede go through
  // os::fecharDescritor.
  _close(fd);
  verificar(!ea && !e5 && lerArquivo(arq) == "curto e mais", "escreverTudo acrescenta", lerArquivo(arq));
  verificar(os::idProcesso() == static_cast<int>(GetCurrentProcessId()), "idProcesso");
  // The name exists but as a file, so "already exists" must not be taken for success here.
  os::Erro e4 = os::criarPastas(arq, 0755);
  verificar(static_cast<bool>(e4), "criarPastas sobre um arquivo falha", e4.mensagem());
}

}  // namespace

int main() {
  int argc = 0;
  // The arguments are taken from the UTF-16 command line because the narrow argv passes through
  // the ANSI code page, where text such as "日本語" can be lost.
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(u(argv[i]));
  // Children leave here before any folder is made or check is run, so their output holds nothing
  // but what the mode writes. Asking for two arguments guarantees that filho finds its mode in
  // a[0].
  if (args.size() >= 2 && args[0] == "filho") return filho(std::vector<std::string>(args.begin() + 1, args.end()));

  std::string tmp = pastaTemp();
  processos(tmp);
  rede();
  pastas(tmp);
  // A failed removal is ignored: leftovers in the temporary folder do not change the exit status,
  // which depends on g_falhas alone.
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(w(tmp)), ec);
  std::printf("%d passed, %d failed\n", g_ok, g_falhas);
  return g_falhas == 0 ? 0 : 1;
}
