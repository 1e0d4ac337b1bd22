// The real quiral: the first phase's card, then the stopped program.
import { PAINEL, esperar, foto, igual, passo, rodar, verdade } from './comum.mjs';

await rodar('quiral', async (page) => {
  passo('a página abre com o cartão da primeira fase');
  await page.goto(PAINEL);
  igual(await page.title(), 'Brasca Quiral', 'título');
  await esperar('Ligue o Quillo', async () => (await page.textContent('#titulo')) === 'Ligue o Quillo no cabo USB');
  verdade(await page.isVisible('#capa'), 'o cartão aparece');
  verdade(!(await page.isVisible('#app')), 'sem a seção do app fora de sem_app');
  igual(await page.$eval('#luz', (e) => e.classList.contains('pronto')), false, 'luz vermelha');
  await foto(page, 'quiral-sem-quillo.png');

  passo('quiral parado');
  process.kill(Number(process.env.QUIRAL_PID), 'SIGKILL');
  await esperar('Brasca Quiral parado', async () => (await page.textContent('#titulo')) === 'Brasca Quiral parado', 6000);
  verdade((await page.textContent('#texto')).includes('abra de novo'), 'o conselho de reabrir');
  igual(await page.$eval('#luz', (e) => e.classList.contains('pronto')), false, 'luz vermelha');
  await foto(page, 'quiral-parado.png');
});
