#!/usr/bin/env bash
# The main job: builds the agent and shows what it does. Run as root.
#
# A node with four pods is built in network namespaces, a test API server plays the cluster,
# and quellbar runs inside the node. A matrix shows which pod can open TCP port 80 on which
# other pod: first with no NetworkPolicy, then after a default-deny policy for namespace
# "shop", then after a policy that lets pods labelled role=frontend in. Everything is removed
# again at the end, also when the demo is interrupted.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

if [[ $(id -u) -ne 0 ]]; then
  echo "The demo builds network namespaces: run it as root." >&2
  exit 1
fi

# QUELLBAR_AGENT names an agent binary that is already built; otherwise it is built here.
AGENT=${QUELLBAR_AGENT:-}
if [[ -z $AGENT ]]; then
  bash scripts/setup.sh >/dev/null
  cmake --preset dev >/dev/null
  cmake --build build/dev -j"$(nproc)" --target quellbar
  AGENT=$ROOT/build/dev/src/cmd/quellbar
fi

ID=$$
NODE=qdemo-node-$ID
WORK=$(mktemp -d /tmp/quellbar-demo.XXXXXX)
PODS=(web db frontend outsider)
declare -A NS_OF=([web]=shop [db]=shop [frontend]=shop [outsider]=guests)
declare -A LABEL_OF=([web]='"app":"web"' [db]='"app":"db"' [frontend]='"role":"frontend"'
                     [outsider]='"role":"frontend"')
declare -A IP_OF
SERVER_PID= AGENT_PID=
LISTENER_PIDS=()

cleanup() {
  set +e
  if [[ -n $AGENT_PID ]] && kill -0 "$AGENT_PID" 2>/dev/null; then
    kill -INT "$AGENT_PID"; wait "$AGENT_PID" 2>/dev/null
  fi
  for p in "${LISTENER_PIDS[@]}"; do kill "$p" 2>/dev/null; done
  [[ -n $SERVER_PID ]] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null
  for i in "${!PODS[@]}"; do ip netns del "qdemo-pod$i-$ID" 2>/dev/null; done
  ip netns del "$NODE" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

say "Building a node ($NODE) with four pods in network namespaces"
ip netns add "$NODE"
ip -n "$NODE" link set lo up
ip netns exec "$NODE" sysctl -qw net.ipv4.ip_forward=1
for i in "${!PODS[@]}"; do
  pod=${PODS[$i]} ns=qdemo-pod$i-$ID ip=10.200.0.$((10 + i))
  IP_OF[$pod]=$ip
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  ip link add "qd$i-$ID" netns "$NODE" type veth peer name eth0 netns "$ns"
  ip -n "$NODE" link set "qd$i-$ID" up
  ip -n "$NODE" addr add 169.254.1.1/32 dev "qd$i-$ID"
  ip -n "$NODE" route add "$ip/32" dev "qd$i-$ID"
  ip -n "$ns" link set eth0 up
  ip -n "$ns" addr add "$ip/32" dev eth0
  ip -n "$ns" route add 169.254.1.1 dev eth0
  ip -n "$ns" route add default via 169.254.1.1 dev eth0
  # A TCP server on port 80 that accepts and closes every connection.
  ip netns exec "$ns" /usr/bin/python3 -c '
import socket
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 80)); s.listen(64)
while True:
    c, _ = s.accept(); c.close()' &
  LISTENER_PIDS+=($!)
  printf '  %-9s namespace %-7s labels {%s}  address %s\n' "$pod" "${NS_OF[$pod]}" \
    "${LABEL_OF[$pod]}" "$ip"
done

say "Starting the test API server inside the node (it plays the cluster)"
ip netns exec "$NODE" /usr/bin/python3 tests/apiserver/apiserver.py --dir "$WORK/api" \
  --listen 127.0.0.1:6443 --control 127.0.0.1:6444 --exit-on-stdin-eof \
  > "$WORK/apiserver.out" 2>&1 < <(sleep infinity) &
SERVER_PID=$!
for _ in $(seq 100); do grep -q READY "$WORK/apiserver.out" 2>/dev/null && break; sleep 0.1; done
grep -q READY "$WORK/apiserver.out" || { cat "$WORK/apiserver.out"; exit 1; }

control() {  # METHOD PATH [BODY]
  ip netns exec "$NODE" curl -sf -X "$1" "http://127.0.0.1:6444/control/$2" \
    ${3:+-H 'Content-Type: application/json' --data "$3"} >/dev/null
}
for ns in shop guests; do
  control POST objects/namespaces "{\"metadata\":{\"name\":\"$ns\"}}"
done
for pod in "${PODS[@]}"; do
  control POST objects/pods "{\"metadata\":{\"name\":\"$pod\",\"namespace\":\"${NS_OF[$pod]}\",
    \"labels\":{${LABEL_OF[$pod]}}},\"spec\":{\"nodeName\":\"demo-node\",\"containers\":[{\"name\":\"c\"}]},
    \"status\":{\"phase\":\"Running\",\"podIPs\":[{\"ip\":\"${IP_OF[$pod]}\"}]}}"
done
echo "  namespaces shop and guests, the four pods on node demo-node"

say "Starting quellbar inside the node (log: $WORK/agent.log)"
ip netns exec "$NODE" unshare -m --propagation private sh -c '
  mkdir -p /var/run/secrets/corvane.io/serviceaccount &&
  mount --bind "$0" /var/run/secrets/corvane.io/serviceaccount &&
  exec "$@"' "$WORK/api" env CORVANE_SERVICE_HOST=127.0.0.1 CORVANE_SERVICE_PORT=6443 \
  "$AGENT" --hostname-override=demo-node --metrics-bind-address=127.0.0.1:9080 \
  --health-socket="$WORK/health.sock" > "$WORK/agent.log" 2>&1 &
AGENT_PID=$!
for _ in $(seq 300); do grep -q "Caches are synced" "$WORK/agent.log" && break; sleep 0.1; done
grep -q "Caches are synced" "$WORK/agent.log" || { cat "$WORK/agent.log"; exit 1; }
echo "  connected to the API server; nftables table 'quellbar' installed"

can_connect() {  # FROM TO
  local i
  for i in "${!PODS[@]}"; do [[ ${PODS[$i]} == "$1" ]] && break; done
  ip netns exec "qdemo-pod$i-$ID" timeout 1 bash -c "exec 3<>/dev/tcp/${IP_OF[$2]}/80" \
    2>/dev/null
}

matrix() {
  printf '  %-10s' "from \\ to"
  for to in "${PODS[@]}"; do printf '%-10s' "$to"; done
  echo
  for from in "${PODS[@]}"; do
    printf '  %-10s' "$from"
    for to in "${PODS[@]}"; do
      if [[ $from == "$to" ]]; then printf '%-10s' "-"
      elif can_connect "$from" "$to"; then printf '\033[32m%-10s\033[0m' "open"
      else printf '\033[31m%-10s\033[0m' "blocked"; fi
    done
    echo
  done
}

wait_for_sync() {  # waits until the agent has resynchronised N times
  for _ in $(seq 100); do
    (( $(grep -c "Syncing nftables rules" "$WORK/agent.log") >= $1 )) && return; sleep 0.1
  done
}

say "Who can open TCP port 80 on whom: no NetworkPolicy yet"
matrix

syncs=$(grep -c "Syncing nftables rules" "$WORK/agent.log")
say "Applying NetworkPolicy shop/default-deny: no ingress for any pod of namespace shop"
control POST objects/networkpolicies \
  '{"metadata":{"name":"default-deny","namespace":"shop"},"spec":{"podSelector":{},"policyTypes":["Ingress"]}}'
wait_for_sync $((syncs + 1)); sleep 0.5
matrix

syncs=$(grep -c "Syncing nftables rules" "$WORK/agent.log")
say "Applying NetworkPolicy shop/allow-frontend: web accepts port 80 from role=frontend of shop"
control POST objects/networkpolicies \
  '{"metadata":{"name":"allow-frontend","namespace":"shop"},"spec":{"podSelector":{"matchLabels":{"app":"web"}},
    "ingress":[{"from":[{"podSelector":{"matchLabels":{"role":"frontend"}}}],"ports":[{"port":80}]}]}}'
wait_for_sync $((syncs + 1)); sleep 0.5
matrix
echo "  (outsider carries role=frontend too, but lives in namespace guests: a bare podSelector"
echo "   only selects pods of the policy's own namespace)"

say "The address set of the nftables table: pods that some NetworkPolicy selects"
echo "  (their new connections are queued to quellbar, which answers accept or drop)"
ip netns exec "$NODE" nft list set inet quellbar podips-v4 2>/dev/null | sed 's/^/  /'

say "Verdicts counted by the agent (/metrics)"
ip netns exec "$NODE" curl -s http://127.0.0.1:9080/metrics | grep '^quellbar_packet_count' | sed 's/^/  /'

say "Stopping quellbar with SIGINT (it removes its table and exits after 5 s)"
kill -INT "$AGENT_PID"
status=0; wait "$AGENT_PID" || status=$?
AGENT_PID=
echo "  exit status $status"
if ip netns exec "$NODE" nft list table inet quellbar >/dev/null 2>&1; then
  echo "  table still present (unexpected)"
else
  echo "  table removed"
fi
say "Removing the namespaces"
