// The page as a user meets it, against quiral's routes, the simulated agent
// and its screen stream; the phases are set through the bench's control port.
import fs from 'node:fs';
import path from 'node:path';
import { PAINEL, diario, esperar, foto, igual, passo, rodar, verdade } from './comum.mjs';

const CONTROLE = process.env.CONTROLE;
const TELA = { L: 390, A: 844 };  // the simulated screen in points

async function fixar(fase, pronto, detalhe = '', udid = '') {
  const r = await fetch(CONTROLE + '/fixar', { method: 'POST', body: JSON.stringify({ fase, detalhe, udid, pronto }) });
  verdade(r.status === 204, 'fixar ' + fase + ': ' + r.status + ' ' + (await r.text()));
}

const luzVerde = (page) => page.$eval('#luz', (e) => e.classList.contains('pronto'));
const titulo = (page) => page.textContent('#titulo');

// Journal lines of one route after a mark.
function linhas(rota, desde) {
  return diario().filter((l) => l.rota === rota && l.seq > desde);
}
function marca() {
  const d = diario();
  return d.length ? d[d.length - 1].seq : 0;
}

// Page coordinates of a point of the picture given in fractions.
async function ponto(page, fx, fy) {
  const a = await page.$eval('#tela', (img) => {
    const r = img.getBoundingClientRect();
    const s = Math.min(r.width / img.naturalWidth, r.height / img.naturalHeight);
    const w = img.naturalWidth * s, h = img.naturalHeight * s;
    return { x: r.left + (r.width - w) / 2, y: r.top + (r.height - h) / 2, w, h };
  });
  return { x: a.x + fx * a.w, y: a.y + fy * a.h };
}

const perto = (obtido, esperado, folga, descricao) =>
  verdade(Math.abs(obtido - esperado) <= folga, descricao + ': ' + obtido + ' longe de ' + esperado);

await rodar('bancada', async (page) => {
  passo('antes do primeiro estado: "Abrindo…"');
  await page.route('**/estado', async (route) => {
    await new Promise((r) => setTimeout(r, 1500));
    await route.continue();
  }, { times: 1 });
  await page.goto(PAINEL);
  igual(await titulo(page), 'Abrindo…', 'título inicial');
  igual(await page.title(), 'Brasca Quiral', 'título da janela');
  igual(await page.evaluate(() => document.documentElement.lang), 'pt-BR', 'língua');

  passo('o cartão de cada fase');
  const fases = [
    ['sem_quillo', 'Ligue o Quillo no cabo USB', 'cabo'],
    ['conexao', 'Confie neste computador', 'Confiar'],
    ['devmode', 'Ligue o Modo de Desenvolvedor', 'Reiniciar'],
    ['imagem', 'Preparando o Quillo…', 'internet'],
    ['sem_app', 'Falta o app do Quillo', 'ainda não está no Quillo'],
    ['iniciando', 'Abrindo o app no Quillo…', 'confie no desenvolvedor'],
    ['uma_fase_nova', 'Brasca Quiral parado', 'abra de novo'],
  ];
  for (const [fase, t, trecho] of fases) {
    await fixar(fase, false, 'detalhe de ' + fase, '00008110-001A2B3C4D5E');
    // The detail tells this status from the one before (the first phase is
    // also the program's own at start).
    await esperar('cartão de ' + fase, async () =>
      (await titulo(page)) === t && (await page.textContent('#detalhe')) === 'detalhe de ' + fase);
    verdade((await page.textContent('#texto')).includes(trecho), fase + ': o texto fala de "' + trecho + '"');
    igual(await page.isVisible('#app'), fase === 'sem_app', fase + ': seção do app');
    igual(await luzVerde(page), false, fase + ': luz vermelha');
    igual(await page.getAttribute('#tela', 'src'), null, fase + ': sem imagem');
    if (fase === 'sem_app') {
      igual(await page.textContent('#udid'), '00008110-001A2B3C4D5E', 'código do Quillo');
      await foto(page, 'bancada-sem-app.png');
    }
  }

  passo('copiar o código');
  await fixar('sem_app', false, '', '00008110-001A2B3C4D5E');
  await esperar('seção do app', () => page.isVisible('#app'));
  await page.click('#copiar');
  await esperar('aviso de cópia', async () => (await page.textContent('#aviso')) === 'Código copiado.');
  igual(await page.evaluate(() => navigator.clipboard.readText()), '00008110-001A2B3C4D5E', 'área de transferência');

  passo('enviar o app pela tela');
  const pacote = Buffer.concat([Buffer.from([0x50, 0x4b, 0x03, 0x04]), Buffer.alloc(200000, 7)]);
  let chooser = page.waitForEvent('filechooser');
  await page.click('#escolher');
  await (await chooser).setFiles({ name: 'BrascaQuiral.ipa', mimeType: 'application/octet-stream', buffer: pacote });
  await esperar('aviso de app recebido', async () =>
    (await page.textContent('#aviso')) === 'App recebido. Instalando no Quillo…' &&
    (await page.getAttribute('#aviso', 'class')) === 'bom');
  verdade(Buffer.compare(fs.readFileSync(path.join(process.env.DADOS, 'BrascaQuiral.ipa')), pacote) === 0,
    'o pacote guardado é o enviado');
  igual(await (await fetch(CONTROLE + '/refazer')).text(), 'true', 'pedido de refazer');
  igual(await page.$eval('#arquivo', (e) => e.value), '', 'escolha limpa');
  chooser = page.waitForEvent('filechooser');
  await page.click('#escolher');
  await (await chooser).setFiles({ name: 'foto.png', mimeType: 'image/png', buffer: Buffer.from('nada disso') });
  await esperar('aviso de arquivo errado', async () =>
    (await page.textContent('#aviso')) === 'Esse arquivo não serviu. Use o BrascaQuiral.ipa que o Tavilo mandou.' &&
    (await page.getAttribute('#aviso', 'class')) === 'ruim');
  verdade(Buffer.compare(fs.readFileSync(path.join(process.env.DADOS, 'BrascaQuiral.ipa')), pacote) === 0,
    'o pacote anterior ficou');

  passo('comandos sem sessão pronta não dão aviso');
  await page.waitForTimeout(4100);  // the upload's toast goes
  await page.click('#barra button[data-botao="whatsapp"]');  // no app installed on the agent: 502
  await page.waitForTimeout(600);
  verdade(!(await page.isVisible('#aviso')), 'nenhum aviso enquanto não está pronto');

  passo('pronto: o cartão some e a imagem começa');
  await fixar('pronto', true, '', '00008110-001A2B3C4D5E');
  await esperar('cartão escondido', async () => !(await page.isVisible('#capa')));
  igual(await luzVerde(page), true, 'luz verde');
  verdade((await page.getAttribute('#tela', 'src')).startsWith('/tela?t='), 'a imagem vem de /tela');
  // 390 x 844 points at 3 pixels a point, scaled to 60 %.
  await esperar('quadro de 702 x 1519', () => page.$eval('#tela', (e) => e.naturalWidth === 702 && e.naturalHeight === 1519));
  const a = await page.locator('#tela').screenshot();
  await page.waitForTimeout(400);
  const b = await page.locator('#tela').screenshot();
  verdade(Buffer.compare(a, b) !== 0, 'os quadros seguem chegando');
  await foto(page, 'bancada-pronto.png');

  passo('um clique é um toque no ponto certo');
  let m = marca();
  let p = await ponto(page, 0.5, 0.5);
  await page.mouse.click(p.x, p.y);
  let g = (await esperar('toque no agente', () => linhas('/actions', m)[0]))['gesto'];
  igual(g.tipo, 'toque', 'tipo do clique');
  perto(g.x, 195, 1, 'x do toque');
  perto(g.y, 422, 1, 'y do toque');
  igual(g.pausa, 60, 'pausa do toque');

  passo('segurar');
  m = marca();
  p = await ponto(page, 0.25, 0.25);
  await page.mouse.move(p.x, p.y);
  await page.mouse.down();
  await page.waitForTimeout(800);
  await page.mouse.up();
  g = (await esperar('segurar no agente', () => linhas('/actions', m)[0]))['gesto'];
  igual(g.tipo, 'segurar', 'tipo de segurar');
  perto(g.x, 98, 1, 'x de segurar');
  perto(g.y, 211, 1, 'y de segurar');
  verdade(g.pausa >= 780 && g.pausa < 2000, 'pausa de segurar: ' + g.pausa);

  passo('arrastar');
  m = marca();
  p = await ponto(page, 0.5, 0.8);
  const q = await ponto(page, 0.5, 0.3);
  await page.mouse.move(p.x, p.y);
  await page.mouse.down();
  await page.mouse.move(q.x, q.y, { steps: 8 });
  await page.mouse.up();
  g = (await esperar('arrasto no agente', () => linhas('/actions', m)[0]))['gesto'];
  igual(g.tipo, 'arrastar', 'tipo do arrasto');
  perto(g.x1, 195, 1, 'x1');
  perto(g.y1, 675, 1, 'y1');
  perto(g.x2, 195, 1, 'x2');
  perto(g.y2, 253, 1, 'y2');
  verdade(g.duracao >= 80 && g.duracao <= 1500, 'duração do arrasto: ' + g.duracao);

  passo('três entalhes da roda: um arrasto de (0.5, 0.75) a (0.5, 0.4167) em 250 ms');
  // The page ends a burst 90 ms after the last notch it handled. Each
  // wheel() waits for the page to handle its notch, which on a loaded
  // machine takes longer than that, so the three go out together; should
  // the page still handle them further apart (which rightly makes more
  // than one drag) the try shows nothing and is made again.
  await page.evaluate(() => {
    window.instantesDaRoda = [];
    window.addEventListener('wheel', () => window.instantesDaRoda.push(performance.now()), { capture: true });
  });
  await page.mouse.move(p.x, p.y);
  let rodas;
  for (let tentativa = 1; ; tentativa++) {
    m = marca();
    await page.evaluate(() => { window.instantesDaRoda = []; });
    await Promise.all([0, 1, 2].map(() => page.mouse.wheel(0, 100)));
    await esperar('o arrasto no agente', () => linhas('/actions', m).length >= 1);
    await page.waitForTimeout(400);
    const instantes = await page.evaluate(() => window.instantesDaRoda);
    const maiorIntervalo = Math.max(0, ...instantes.slice(1).map((t, i) => t - instantes[i]));
    rodas = linhas('/actions', m);
    if (maiorIntervalo < 90) break;
    verdade(tentativa < 5, 'entalhes a menos de 90 ms um do outro em alguma tentativa: ' + maiorIntervalo);
  }
  igual(rodas.length, 1, 'um só arrasto');
  igual(rodas[0].gesto, { tipo: 'arrastar', x1: 195, y1: 633, x2: 195, y2: 352, pausa: 30, duracao: 250 }, 'arrasto da roda');

  passo('digitação rápida chega como um texto');
  // The page sends what came 40 ms after the last key. The three keys go
  // out without waiting for each other's answer, so they reach the page
  // together even on a loaded machine; should they still land further
  // apart (which rightly makes more than one text) the try shows nothing
  // and is made again.
  await page.evaluate(() => {
    window.instantesDasTeclas = [];
    document.getElementById('entrada').addEventListener('input', () => window.instantesDasTeclas.push(performance.now()));
  });
  let teclas;
  for (let tentativa = 1; ; tentativa++) {
    m = marca();
    await page.evaluate(() => { window.instantesDasTeclas = []; });
    await Promise.all([...'olá'].map((c) => page.keyboard.type(c)));
    await esperar('o texto no agente', () => linhas('/wda/keys', m).length >= 1);
    await page.waitForTimeout(200);
    const instantes = await page.evaluate(() => window.instantesDasTeclas);
    const maiorIntervalo = Math.max(...instantes.slice(1).map((t, i) => t - instantes[i]));
    teclas = linhas('/wda/keys', m);
    if (maiorIntervalo < 30) break;
    verdade(tentativa < 5, 'teclas a menos de 30 ms uma da outra em alguma tentativa: ' + maiorIntervalo);
  }
  igual(teclas.length, 1, 'um só pedido de texto');
  igual(teclas[0].teclas, 3, 'três caracteres');
  verdade(teclas[0].texto.endsWith('olá'), 'texto no agente: ' + teclas[0].texto);

  passo('Enter manda o texto antes de "enviar"');
  m = marca();
  await page.keyboard.type('oi', { delay: 5 });
  await page.keyboard.press('Enter');
  // Keys further apart than 40 ms rightly go as more than one text; all of
  // them come before the button, and the line feed after it.
  let depois, iBotao;
  await esperar('enviar no agente', () => {
    depois = diario().filter((l) => l.seq > m);
    iBotao = depois.findIndex((l) => l.rota === '/element');
    return iBotao >= 0 && depois.slice(iBotao).some((l) => l.rota === '/wda/keys');
  });
  const rotas = depois.map((l) => l.rota);
  const iTexto = rotas.lastIndexOf('/wda/keys', iBotao);
  verdade(iTexto >= 0, 'texto antes do botão: ' + rotas.join(' '));
  verdade(depois[iTexto].texto.endsWith('olá' + 'oi'), 'o texto "oi": ' + depois[iTexto].texto);
  igual(depois[iBotao].elemento, 'Enviar', 'procura o botão Enviar');
  // No send button on the simulated screen: a line feed instead.
  verdade(linhas('/wda/keys', m).at(-1).texto.endsWith('oi\n'), 'quebra de linha no lugar do botão');

  passo('apagar e Shift+Enter');
  m = marca();
  await page.keyboard.press('Backspace');
  await page.keyboard.press('Shift+Enter');
  await page.keyboard.type('x');
  // As one text or, keys further apart than 40 ms, as several: the last
  // one ends with the "x".
  await esperar('apagar no agente', () => linhas('/wda/keys', m).at(-1)?.texto.endsWith('x'));
  teclas = linhas('/wda/keys', m);
  verdade(teclas.at(-1).texto.endsWith('olá' + 'oi' + '\n' + 'x'), 'apagou a quebra e escreveu: ' + JSON.stringify(teclas.at(-1).texto));

  passo('colar texto');
  m = marca();
  await page.evaluate(() => {
    const t = document.getElementById('entrada');
    t.value = 'linha 1\r\nlinha 2\rfim';
    t.dispatchEvent(new InputEvent('input', { inputType: 'insertFromPaste', bubbles: true }));
  });
  await esperar('colado no agente', () => linhas('/wda/keys', m).length >= 1);
  verdade(linhas('/wda/keys', m)[0].texto.endsWith('linha 1\nlinha 2\nfim'), 'quebras viram LF');

  passo('botões da barra: Início e Voltar');
  m = marca();
  await page.click('#barra button[data-botao="inicio"]');
  await esperar('início no agente', () => linhas('/wda/homescreen', m).length === 1);
  await page.click('#barra button[data-botao="voltar"]');
  g = (await esperar('voltar no agente', () => linhas('/actions', m)[0]))['gesto'];
  igual(g, { tipo: 'arrastar', x1: 2, y1: 422, x2: 292, y2: 422, pausa: 30, duracao: 250 }, 'gesto de voltar');

  passo('falha com a sessão pronta dá aviso');
  await page.click('#barra button[data-botao="whatsapp"]');
  await esperar('aviso de falha', async () =>
    (await page.textContent('#aviso')) === 'O Quillo não respondeu (502). Confira se está desbloqueado.');
  await foto(page, 'bancada-aviso.png');

  passo('não pronto: a imagem sai na hora');
  m = marca();
  await fixar('iniciando', false);
  await esperar('sem imagem', async () => (await page.getAttribute('#tela', 'src')) === null);
  verdade(await page.isVisible('#capa'), 'o cartão volta');
  igual(await titulo(page), 'Abrindo o app no Quillo…', 'título de iniciando');
  igual(await luzVerde(page), false, 'luz vermelha');
  // The relay let go of the agent's stream.
  await esperar('o fluxo fechou no agente', () => linhas('/', m).length >= 1, 5000);

  passo('quiral parado');
  process.kill(Number(process.env.BANCADA_PID), 'SIGKILL');
  await esperar('Brasca Quiral parado', async () => (await titulo(page)) === 'Brasca Quiral parado', 6000);
  await foto(page, 'bancada-parado.png');
});
