// The real quiral with the simulated device tool and handset, driven from the
// page: the missing app is sent through the page, the session comes up, real
// frames render and a click lands on the handset's screen as a tap.
import fs from 'node:fs';
import { PAINEL, diario, esperar, foto, igual, passo, rodar, verdade } from '../browser/comum.mjs';

const ARQUIVO_IPA = process.env.IPA;

await rodar('espelho', async (page) => {
  passo('o Quillo sem o app: o cartão pede o arquivo');
  await page.goto(PAINEL);
  await esperar('Falta o app do Quillo', async () => (await page.textContent('#titulo')) === 'Falta o app do Quillo', 20000);
  verdade(await page.isVisible('#app'), 'a seção do app aparece');
  igual((await page.textContent('#udid')).trim(), process.env.UDID, 'o código do Quillo');
  await foto(page, 'espelho-sem-app.png');

  passo('o arquivo vai pela página');
  await page.setInputFiles('#arquivo', ARQUIVO_IPA);
  await esperar('aviso de app recebido', async () => (await page.textContent('#aviso')).includes('App recebido'), 10000);

  passo('a sessão fica pronta e a tela aparece');
  await esperar('luz verde', async () => page.$eval('#luz', (e) => e.classList.contains('pronto')), 60000);
  verdade(!(await page.isVisible('#capa')), 'o cartão some');
  const tamanho = await esperar('quadros de verdade', async () => {
    const t = await page.$eval('#tela', (img) => [img.naturalWidth, img.naturalHeight]);
    return t[0] > 0 && t[1] > 0 ? t : null;
  }, 15000);
  verdade(tamanho[1] > tamanho[0], 'um quadro em pé: ' + tamanho);
  await foto(page, 'espelho-pronto.png');

  passo('um clique no meio vira um toque no meio da tela');
  const caixa = await page.$eval('#tela', (img) => {
    const r = img.getBoundingClientRect();
    const s = Math.min(r.width / img.naturalWidth, r.height / img.naturalHeight);
    const w = img.naturalWidth * s, h = img.naturalHeight * s;
    return { x: r.left + (r.width - w) / 2, y: r.top + (r.height - h) / 2, w, h };
  });
  await page.mouse.click(caixa.x + caixa.w / 2, caixa.y + caixa.h / 2);
  const toque = await esperar('o toque no agente', async () =>
    diario().find((l) => l.rota === '/actions' && l.gesto && l.gesto.tipo === 'toque'), 10000);
  verdade(Math.abs(toque.gesto.x - 195) <= 1 && Math.abs(toque.gesto.y - 422) <= 1,
    'toque em ' + toque.gesto.x + ',' + toque.gesto.y);
  verdade(fs.existsSync(ARQUIVO_IPA), 'o arquivo enviado continua onde estava');
});
