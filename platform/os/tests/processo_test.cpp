/*
 * Runs real shell children through os::Processo and checks what comes back: captured output, exit
 * and signal messages, deadlines, inherited descriptors and the working folder. Several cases go
 * through rodar, which starts /bin/sh, collects its output and waits under a context; the others
 * build an os::Comando themselves. The cases about killing learn a pid through a file or a pipe
 * and then poll vivo, since a killed process takes a moment to go.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "os/processo.hpp"
#include "pasta_temp.hpp"

using namespace std::chrono_literals;

namespace {

struct Execucao {
  std::string saida;
  os::Erro erro;
};

// A failed start and a failed wait share the one field erro, so an error with an empty saida may
// mean that the shell never ran.
Execucao rodar(const os::Contexto& ctx, std::vector<std::string> args, const std::string& pasta = "") {
  os::Comando c;
  c.programa = "/bin/sh";
  c.args = std::move(args);
  c.pasta = pasta;
  c.saida = os::Saida::capturar();
  auto [p, e] = os::Processo::iniciar(c);
  if (e) return {"", e};
  Execucao r;
  r.erro = p->esperar(ctx, [&](std::string_view s) { r.saida.append(s); });
  return r;
}

// Signal 0 only asks whether the pid exists and succeeds for a zombie too, so the state letter in
// /proc decides. The command name before it may itself hold spaces or ')', hence the search from
// the right: in "42 (sh) Z 1" the last ')' is at 6 and the state at 8.
bool vivo(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  std::string linha;
  std::getline(st, linha);
  auto fecha = linha.rfind(')');
  return fecha != std::string::npos && linha.size() > fecha + 2 && linha[fecha + 2] != 'Z';
}

}  // namespace

TEST(Processo, SaidaEErroIntercaladosNaOrdem) {
  // The order between the two streams survives only if both write to one pipe.
  auto r = rodar(os::Contexto::fundo(), {"-c", "echo um; echo dois >&2; echo tres; echo quatro >&2"});
  EXPECT_FALSE(r.erro) << r.erro.mensagem();
  EXPECT_EQ(r.saida, "um\ndois\ntres\nquatro\n");
}

TEST(Processo, CodigoDeSaidaESinal) {
  auto r = rodar(os::Contexto::fundo(), {"-c", "echo x; exit 3"});
  EXPECT_EQ(r.erro.mensagem(), "código de saída 3");
  auto s = rodar(os::Contexto::fundo(), {"-c", "kill -TERM $$"});
  EXPECT_EQ(s.erro.mensagem(), "encerrado pelo sinal 15");
}

TEST(Processo, ProgramaAusenteNaoInicia) {
  os::Comando c;
  c.programa = "/nao/existe/avelo";
  auto [p, e] = os::Processo::iniciar(c);
  EXPECT_EQ(p, nullptr);
  ASSERT_TRUE(e);
  os::Comando d;
  d.programa = "programa-que-nao-existe-no-path";
  EXPECT_TRUE(os::Processo::iniciar(d).second);
}

TEST(Processo, PrazoMataFilhoENeto) {
  teste::PastaTemp pasta;
  auto arq = pasta / "neto.pid";
  auto [ctx, c] = os::Contexto::comLimite(os::Contexto::fundo(), 300ms);
  auto inicio = os::Relogio::now();
  // The shell notes the pid of its background sleep and waits, so both are running when the 300 ms
  // are over. Ending within 5 s, not 30, shows that the deadline did it.
  auto r = rodar(ctx, {"-c", "sleep 30 & echo $! > " + arq.string() + "; wait"});
  EXPECT_LT(os::Relogio::now() - inicio, 5s);
  ASSERT_TRUE(r.erro);
  EXPECT_TRUE(os::eh(r.erro, os::ErrPrazoEsgotado)) << r.erro.mensagem();
  EXPECT_EQ(r.erro.mensagem(), "processo morto: prazo esgotado");
  pid_t neto = std::stoi(teste::lerArquivo(arq));
  // The grandchild is not ours to wait for, so it gets up to 100 polls of 10 ms, one second, to
  // disappear.
  for (int i = 0; i < 100 && vivo(neto); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(vivo(neto));
}

TEST(Processo, NetoSegurandoATuboNaoPrende) {
  auto inicio = os::Relogio::now();
  // The subshell keeps the write end of the output pipe open for 5 s after the shell has gone.
  // Waiting for end of file would break the 3 s bound and collect "tarde" as well.
  auto r = rodar(os::Contexto::fundo(), {"-c", "echo antes; (sleep 5; echo tarde) & exit 0"});
  EXPECT_LT(os::Relogio::now() - inicio, 3s);
  EXPECT_FALSE(r.erro);
  EXPECT_EQ(r.saida, "antes\n");
}

TEST(Processo, SoOsTresDescritoresPadraoChegamAoFilho) {
  int tubo[2];
  ASSERT_EQ(::pipe(tubo), 0);  // deliberately inheritable
  // A pipe end that got through exec would add its own number to the listing.
  auto r = rodar(os::Contexto::fundo(), {"-c", "ls /proc/self/fd"});
  ::close(tubo[0]);
  ::close(tubo[1]);
  // ls's own listing descriptor shows as 3.
  EXPECT_EQ(r.saida, "0\n1\n2\n3\n");
}

TEST(Processo, PastaDeTrabalhoESaidaParaDescritor) {
  teste::PastaTemp pasta;
  auto log = pasta / "saida.log";
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  os::Comando c;
  c.programa = "sh";
  c.args = {"-c", "pwd; echo erro >&2"};
  c.pasta = pasta.caminho().string();
  c.saida = os::Saida::para(fd);
  auto [p, e] = os::Processo::iniciar(c);
  ASSERT_FALSE(e) << e.mensagem();
  EXPECT_FALSE(p->esperar(os::Contexto::fundo()));
  ::close(fd);
  EXPECT_EQ(teste::lerArquivo(log), std::filesystem::canonical(pasta.caminho()).string() + "\nerro\n");
}

// The job must end its processes even when we are killed outright. A forked
// copy of this test makes the job, starts a sleeper and is then SIGKILLed.
TEST(Job, ProcessosMorremComOPaiMesmoComSIGKILL) {
  int tubo[2];
  ASSERT_EQ(::pipe(tubo), 0);
  pid_t filho = ::fork();
  if (filho == 0) {
    ::close(tubo[0]);
    // _exit keeps the forked copy from running the test program's own exit handlers. No pid is
    // written then, so the parent's read meets end of file and its assertion fails instead of
    // hanging.
    if (!os::Job::criar()) _exit(2);
    os::Comando c;
    c.programa = "/bin/sh";
    c.args = {"-c", "sleep 60 & sleep 60"};
    auto [p, e] = os::Processo::iniciar(c);
    if (e) _exit(3);
    os::Job::adicionar(*p);
    pid_t pid = p->pid();
    ssize_t n = ::write(tubo[1], &pid, sizeof pid);
    (void)n;
    p.release();  // never reaped: we die first
    for (;;) ::pause();
  }
  ::close(tubo[1]);
  pid_t dormindo = 0;
  ASSERT_EQ(::read(tubo[0], &dormindo, sizeof dormindo), static_cast<ssize_t>(sizeof dormindo));
  ::close(tubo[0]);
  std::this_thread::sleep_for(100ms);  // let the shell start its background sleep
  ASSERT_TRUE(vivo(dormindo));
  ::kill(filho, SIGKILL);
  int st;
  ::waitpid(filho, &st, 0);
  for (int i = 0; i < 200 && vivo(dormindo); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(vivo(dormindo));
  // Nothing of the group is left either.
  for (int i = 0; i < 200 && ::kill(-dormindo, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
  // A negative pid addresses the process group of that number; the call fails once no member is
  // left, the background sleep included.
  EXPECT_NE(::kill(-dormindo, 0), 0);
}
