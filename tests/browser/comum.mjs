// Shared by the page scripts: the browser, waiting, and the agent's journal.
import { chromium } from 'playwright-core';
import fs from 'node:fs';
import path from 'node:path';
import { isDeepStrictEqual } from 'node:util';

// The panel: where the test says it listens, else the program's fixed port.
export const PAINEL = process.env.PAINEL || 'http://127.0.0.1:47821/';

export async function abrirNavegador() {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM,
    headless: true,
    // A fresh profile every run; nothing that reaches for the network.
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(PAINEL).origin });
  const page = await context.newPage();
  page.on('pageerror', (e) => { console.error('erro na página:', e); erros.push(e); });
  return { browser, page };
}

export const erros = [];

export function passo(texto) {
  console.log('· ' + texto);
}

export async function esperar(descricao, f, limite = 8000) {
  const fim = Date.now() + limite;
  let ultimo;
  while (Date.now() < fim) {
    try {
      ultimo = await f();
      if (ultimo) return ultimo;
    } catch (e) {
      ultimo = e;
    }
    await new Promise((r) => setTimeout(r, 25));
  }
  throw new Error('esperei demais: ' + descricao + (ultimo instanceof Error ? ' (' + ultimo.message + ')' : ''));
}

export function igual(obtido, esperado, descricao) {
  if (!isDeepStrictEqual(obtido, esperado)) {
    throw new Error(descricao + ': obtido ' + JSON.stringify(obtido) + ', esperado ' + JSON.stringify(esperado));
  }
}

export function verdade(cond, descricao) {
  if (!cond) throw new Error(descricao);
}

export async function foto(page, nome) {
  const arquivo = path.join(process.env.ARTEFATOS, nome);
  await page.screenshot({ path: arquivo });
  console.log('  foto: ' + arquivo);
}

// The agent's journal, one JSON object per line.
export function diario() {
  const arq = process.env.DIARIO;
  if (!arq || !fs.existsSync(arq)) return [];
  return fs.readFileSync(arq, 'utf8').split('\n').filter((l) => l.trim()).map((l) => JSON.parse(l));
}

export async function rodar(nome, corpo) {
  let browser;
  try {
    const aberto = await abrirNavegador();
    browser = aberto.browser;
    await corpo(aberto.page);
    if (erros.length) throw new Error('a página lançou ' + erros.length + ' erro(s)');
    console.log(nome + ': tudo certo');
  } catch (e) {
    console.error(nome + ': FALHOU: ' + (e && e.stack || e));
    process.exitCode = 1;
  } finally {
    if (browser) await browser.close();
  }
}
