#!/bin/sh
# Runs quiral against the simulated device tool and a simulated Quillo that is
# plugged in and trusted, so the panel shows a live mirrored screen that can
# be clicked and typed on. Nothing of the user's own quiral data is touched:
# the demo keeps its files under build-app/demo.
set -eu
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
./scripts/setup.sh --tests
cmake -S . -B build-app -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIRAL_TESTS=ON -DQUIRAL_BENCH=OFF \
  -DQUIRAL_MIRROR_ONLY=ON >/dev/null
cmake --build build-app -j "$(nproc)" --target quiral avelo agente

DEMO="$ROOT/build-app/demo"
rm -rf "$DEMO"
mkdir -p "$DEMO/prog" "$DEMO/cache"
cp build-app/cmd/quiral/quiral "$DEMO/prog/quiral"
cp build-app/tests/sim/avelo/avelo "$DEMO/prog/avelo"
# A runner package for quiral to install on the simulated handset.
printf 'PK\003\004demo' > "$DEMO/prog/BrascaQuiral.ipa"

cat > "$DEMO/agente.json" <<JSON
{
  "tela": {"largura": 390, "altura": 844},
  "densidade": 2,
  "elementos": ["Enviar"],
  "apps": ["net.whatsapp.WhatsApp"],
  "diario": "$DEMO/agente.jsonl"
}
JSON
cat > "$DEMO/cenario.json" <<JSON
{
  "aparelhos": {
    "00008110-DEMO0000000000": {
      "confiado": true,
      "devmode": true,
      "imagem": {"montada": true},
      "portas": {"8100": 18100, "9100": 19100}
    }
  },
  "agente": "$ROOT/build-app/tests/sim/agente/agente",
  "agente_config": "$DEMO/agente.json"
}
JSON

echo "Brasca Quiral (demo): panel on http://127.0.0.1:47821, files in $DEMO"
export AVELO_SIM_CENARIO="$DEMO/cenario.json"
export AVELO_SIM_DIARIO="$DEMO/avelo.jsonl"
export XDG_CACHE_HOME="$DEMO/cache"
exec "$DEMO/prog/quiral"
