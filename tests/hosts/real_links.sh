#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Two hosts in network namespaces of their own, each running one headless test
# pointed at the other, over a link between them that delays every frame 10 ms
# each way (a vde hub and wirefilter in a third namespace). Then 30 % of the
# datagrams each host receives are dropped (nftables), then the link is cut for
# a few seconds and restored. Needs root; exits 77 (skipped) without it.
#   real_links.sh PATH_TO_ravelto_headless
set -uo pipefail
program=${1:?usage: real_links.sh PATH_TO_ravelto_headless}

skip() {
    echo "SKIPPED: $*"
    exit 77
}
[[ $(id -u) -eq 0 ]] || skip "needs root to build network namespaces (run as root, or sudo ctest)"
[[ -c /dev/net/tun ]] || skip "no /dev/net/tun here for the link's tap devices"
for tool in ip nft vde_switch wirefilter; do
    command -v "$tool" >/dev/null ||
        skip "$tool is missing: scripts/install-packages installs it"
done

# shellcheck source=SCRIPTDIR/../support/namespaces.sh
source "$(dirname "$0")/../support/namespaces.sh"
tag=rv$$
hostA=$tag-a
hostB=$tag-b
wire=$tag-s
ns_work=$(mktemp -d)
work=$ns_work
addressA=192.0.2.1
addressB=192.0.2.2
macA=02:52:56:00:00:01
macB=02:52:56:00:00:02
port=47001

trap ns_teardown EXIT
trap 'exit 1' INT TERM

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# The hosts' link runs host A — bridge — tap — vde hub — wirefilter — tap —
# bridge — host B, all in the wire's namespace; nothing leaves the machine.
build_link() {
    # Only the tests' datagrams on the link: no IPv6 neighbour discovery or
    # multicast reports that the filter would queue among them.
    local ns status
    for ns in "$hostA" "$hostB" "$wire"; do
        ns_add "$ns" noipv6
        status=$?
        ((status != 77)) || skip "cannot create network namespaces here"
        ((status == 0)) || return 1
    done
    ip link add "${tag}a0" netns "$hostA" address "$macA" type veth peer name "${tag}a1" netns "$wire" &&
    ip link add "${tag}b0" netns "$hostB" address "$macB" type veth peer name "${tag}b1" netns "$wire" &&
    ip -n "$wire" link add brA type bridge &&
    ip -n "$wire" link add brB type bridge &&
    ip -n "$wire" tuntap add dev tapA mode tap &&
    ip -n "$wire" tuntap add dev tapB mode tap &&
    ip -n "$wire" link set "${tag}a1" master brA &&
    ip -n "$wire" link set tapA master brA &&
    ip -n "$wire" link set "${tag}b1" master brB &&
    ip -n "$wire" link set tapB master brB || return 1
    local device
    for device in brA brB tapA tapB "${tag}a1" "${tag}b1"; do
        ip -n "$wire" link set "$device" up || return 1
    done
    ip -n "$hostA" address add "$addressA/24" dev "${tag}a0" &&
    ip -n "$hostB" address add "$addressB/24" dev "${tag}b0" &&
    ip -n "$hostA" link set "${tag}a0" up &&
    ip -n "$hostB" link set "${tag}b0" up &&
    ns_known "$hostA" "${tag}a0" "$addressB" "$macB" &&
    ns_known "$hostB" "${tag}b0" "$addressA" "$macA" || return 1

    ns_delay "$wire" tapA tapB 10 || return 1
    sleep 1
}

# Runs both hosts' tests for SECONDS; each log goes to $work/NAME.A and .B. Host B
# starts half a second before host A and stops half a second before it, so their
# requests never cross the filter in the same millisecond: wirefilter then holds
# one direction up to 4 ms longer. B's first request finds no test on A yet.
run_both() {
    local name=$1 seconds=$2
    ip netns exec "$hostB" "$program" "$addressA" "$port" "$port" "$seconds" >"$work/$name.B" &
    local b=$!
    sleep 0.5
    ip netns exec "$hostA" "$program" "$addressB" "$port" "$port" "$seconds" >"$work/$name.A" &
    local a=$!
    shift 2
    "$@"  # what happens to the link meanwhile
    wait "$a" || fail "$name: host A's test failed"
    wait "$b" || fail "$name: host B's test failed"
}

# The stored round trips of a log, at least MIN of them. Each one is its own
# datagram's round trip, as the socket calls saw it, to within half a millisecond;
# all lie within 18-35 ms and the median within 20-22 ms. The wire holds a frame
# 9-10 ms each way (wirefilter counts whole milliseconds), plus switching, and now
# and then a few milliseconds more when the processors are busy: the test's own
# round trips must follow the wire, not a fixed window.
check_round_trips() {
    local log=$1 min=$2
    awk -v min="$min" -v name="$log" '
        function fault(text) { printf "FAIL: %s: %s\n", name, text; bad++ }
        $1 == "rtt" {
            value[n++] = $3
            if ($4 < 0) fault(sprintf("round trip %d us at %d ms is not for a request it sent", $3, $2))
            else if ($3 < $4 - 2 || $3 - $4 > 500) fault(sprintf("stored %d us at %d ms, its datagram took %d us", $3, $2, $4))
            if ($3 < 18000 || $3 > 35000) fault(sprintf("round trip %d us at %d ms outside 18-35 ms", $3, $2))
        }
        END {
            if (n < min) fault(sprintf("%d round trips, want at least %d", n, min))
            for (i = 1; i < n; i++) for (j = i; j > 0 && value[j - 1] > value[j]; j--) { t = value[j]; value[j] = value[j - 1]; value[j - 1] = t }
            if (n > 0) {
                median = value[int((n - 1) / 2)]
                if (median < 20000 || median > 22000) fault(sprintf("median round trip %d us outside 20-22 ms", median))
            }
            exit bad > 0
        }' "$work/$log" || failures=$((failures + 1))
}

# Round trips stored by a log in [FROM, TO) milliseconds: at least MIN, at most MAX.
check_stored_between() {
    local log=$1 from=$2 to=$3 min=$4 max=$5
    awk -v from="$from" -v to="$to" -v min="$min" -v max="$max" -v name="$log" '
        $1 == "rtt" && $2 >= from && $2 < to { n++ }
        END {
            if (n < min || n > max) { printf "FAIL: %s: %d round trips stored between %d and %d ms, want %d to %d\n", name, n, from, to, min, max; exit 1 }
        }' "$work/$log" || failures=$((failures + 1))
}

# Requests leave once a second whatever happens to the link: every gap between
# two requests is between 990 and 1100 ms (the millisecond clock rounds), and the
# stop took under a second.
check_cadence() {
    local log=$1 min=$2
    awk -v min="$min" -v name="$log" '
        $1 == "request" { if (n++ && ($2 - last < 990 || $2 - last > 1100)) { printf "FAIL: %s: %d ms between requests at %d ms\n", name, $2 - last, $2; bad++ } last = $2 }
        $1 == "stopped" && $2 > 1000 { printf "FAIL: %s: stop took %d ms\n", name, $2; bad++ }
        END {
            if (n < min) { printf "FAIL: %s: %d requests, want at least %d\n", name, n, min; bad++ }
            exit bad > 0
        }' "$work/$log" || failures=$((failures + 1))
}

# Every reply that arrived stored exactly one round trip.
check_every_reply_stored() {
    local log=$1
    awk -v name="$log" '
        $1 == "reply" { replies++ } $1 == "rtt" { stored++ }
        END {
            if (replies != stored) { printf "FAIL: %s: %d replies but %d round trips stored\n", name, replies, stored; exit 1 }
            printf "%s: %d replies arrived, each stored\n", name, replies
        }' "$work/$log" || failures=$((failures + 1))
}

summary() {
    local log
    for log in "$@"; do
        awk -v name="$log" '$1 == "rtt" { n++; s = s " " $3 } $1 == "request" { r++ }
            END { printf "%s: %d requests, %d round trips (us):%s\n", name, r, n, s }' "$work/$log"
    done
}

build_link || { fail "could not build the link"; exit 1; }

# 1. A delay of 10 ms each way: round trips of 20 to 22 ms.
run_both delay 10 true
summary delay.A delay.B
for host in A B; do
    check_round_trips "delay.$host" 8
    check_cadence "delay.$host" 9
    check_every_reply_stored "delay.$host"
done

# 2. 30 % of the datagrams each host receives are dropped, on top of the delay.
for ns in "$hostA" "$hostB"; do
    ip netns exec "$ns" nft -f - <<'EOF' || fail "could not set up the loss"
table inet loss {
    chain input {
        type filter hook input priority 0; policy accept;
        meta l4proto udp numgen random mod 100 < 30 counter drop
    }
}
EOF
done
run_both loss 12 true
summary loss.A loss.B
dropped=0
for ns in "$hostA" "$hostB"; do
    count=$(ip netns exec "$ns" nft list table inet loss | awk '/counter/ { for (i = 1; i <= NF; i++) if ($i == "packets") print $(i + 1) }')
    dropped=$((dropped + ${count:-0}))
    ip netns exec "$ns" nft delete table inet loss
done
echo "loss: $dropped datagrams dropped"
((dropped > 0)) || fail "loss: nothing was dropped"
for host in A B; do
    check_round_trips "loss.$host" 1
    check_cadence "loss.$host" 11
    check_every_reply_stored "loss.$host"
done

# 3. The link cut from 4 s to 8 s and restored: both recover without a restart.
cut() {
    sleep 4
    ip -n "$wire" link set "${tag}a1" down || fail "cut: could not cut the link"
    sleep 4
    ip -n "$wire" link set "${tag}a1" up || fail "cut: could not restore the link"
}
run_both cut 14 cut
summary cut.A cut.B
for host in A B; do
    check_round_trips "cut.$host" 7
    check_stored_between "cut.$host" 0 3900 2 4
    check_stored_between "cut.$host" 4300 8000 0 0
    check_stored_between "cut.$host" 8000 14000 3 6
    check_cadence "cut.$host" 13
    check_every_reply_stored "cut.$host"
done

if ((failures > 0)); then
    echo "$failures check(s) failed; the logs:"
    for log in "$work"/*.[AB]; do
        echo "== $(basename "$log")"
        grep -v '^answer' "$log"
    done
    exit 1
fi
echo "real links: all checks passed"
