// The real quiral with the simulated device tool and agent: the handset is
// plugged in and prepared step by step through the tool's scenario.
import fs from 'node:fs';
import path from 'node:path';
import { PAINEL, diario, esperar, foto, igual, passo, rodar, verdade } from './comum.mjs';

const ID = '00008110-PAGINA0000000000';
const cena = JSON.parse(fs.readFileSync(process.env.CENARIO, 'utf8'));

// The scenario is read afresh by every run of the tool: write it whole.
function gravar() {
  const tmp = process.env.CENARIO + '.tmp';
  fs.writeFileSync(tmp, JSON.stringify(cena, null, 2));
  fs.renameSync(tmp, process.env.CENARIO);
}

const titulo = (page) => page.textContent('#titulo');
const luzVerde = (page) => page.$eval('#luz', (e) => e.classList.contains('pronto'));
async function esperarTitulo(page, t) {
  await esperar('título "' + t + '"', async () => (await titulo(page)) === t, 40000);
  igual(await luzVerde(page), false, t + ': luz vermelha');
}

await rodar('quiral', async (page) => {
  passo('nenhum Quillo');
  await page.goto(PAINEL);
  igual(await page.title(), 'Brasca Quiral', 'título');
  await esperarTitulo(page, 'Ligue o Quillo no cabo USB');
  verdade(!(await page.isVisible('#app')), 'sem a seção do app fora de sem_app');
  await foto(page, 'quiral-sem-quillo.png');

  passo('ligado no cabo, sem confiar neste computador');
  cena.aparelhos[ID] = {
    confiado: false, devmode: false, devmode_habilita: false,
    imagem: { montada: false, montavel: false }, portas: { 8100: 18100, 9100: 19100 },
  };
  gravar();
  await esperarTitulo(page, 'Confie neste computador');

  passo('confiado; modo de desenvolvedor desligado');
  cena.aparelhos[ID].confiado = true;
  gravar();
  await esperarTitulo(page, 'Ligue o Modo de Desenvolvedor');

  passo('modo ligado; a imagem não monta');
  cena.aparelhos[ID].devmode = true;
  gravar();
  await esperarTitulo(page, 'Preparando o Quillo…');
  verdade((await page.textContent('#detalhe')).length > 0, 'o detalhe da falha aparece');

  passo('a imagem monta; falta o app');
  cena.aparelhos[ID].imagem.montavel = true;
  gravar();
  await esperarTitulo(page, 'Falta o app do Quillo');
  await esperar('seção do app', () => page.isVisible('#app'));
  igual(await page.textContent('#udid'), ID, 'o código do Quillo');
  await foto(page, 'quiral-sem-app.png');

  passo('o app enviado pela tela');
  const pacote = Buffer.concat([Buffer.from([0x50, 0x4b, 0x03, 0x04]), Buffer.alloc(50000, 3)]);
  const chooser = page.waitForEvent('filechooser');
  await page.click('#escolher');
  await (await chooser).setFiles({ name: 'BrascaQuiral.ipa', mimeType: 'application/octet-stream', buffer: pacote });
  await esperar('aviso de app recebido', async () =>
    (await page.textContent('#aviso')) === 'App recebido. Instalando no Quillo…');
  verdade(Buffer.compare(fs.readFileSync(path.join(process.env.DADOS, 'BrascaQuiral.ipa')), pacote) === 0,
    'o pacote guardado é o enviado');

  passo('pronto: a imagem ao vivo');
  await esperar('cartão escondido', async () => !(await page.isVisible('#capa')), 60000);
  igual(await luzVerde(page), true, 'luz verde');
  // 390 x 844 points at quiral's default scaling of 60 %.
  await esperar('quadro de 234 x 506', () => page.$eval('#tela', (e) => e.naturalWidth === 234 && e.naturalHeight === 506), 15000);
  await foto(page, 'quiral-pronto.png');

  passo('um toque no meio da imagem');
  const caixa = await page.$eval('#tela', (img) => {
    const r = img.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  });
  await page.mouse.click(caixa.x, caixa.y);
  const g = (await esperar('toque no agente', () => diario().find((l) => l.rota === '/actions' && l.gesto)))['gesto'];
  igual(g.tipo, 'toque', 'tipo');
  verdade(Math.abs(g.x - 195) <= 1 && Math.abs(g.y - 422) <= 1, 'no meio da tela: ' + JSON.stringify(g));

  passo('desligado do cabo');
  cena.aparelhos[ID].listado = false;
  gravar();
  await esperarTitulo(page, 'Ligue o Quillo no cabo USB');
  igual(await page.getAttribute('#tela', 'src'), null, 'a imagem saiu');

  passo('quiral parado');
  process.kill(Number(process.env.QUIRAL_PID), 'SIGKILL');
  await esperarTitulo(page, 'Brasca Quiral parado');
  verdade((await page.textContent('#texto')).includes('abra de novo'), 'o conselho de reabrir');
  await foto(page, 'quiral-parado.png');
});
