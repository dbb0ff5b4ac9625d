# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Network namespaces of a test's own, for tests written in bash (source this
# file): namespaces that ns_teardown ends and removes whatever happened, known
# neighbours, and a link that delays every frame through a vde hub and
# wirefilter. Root only. The test sets ns_work to a folder of its own for the
# switches' sockets and logs; ns_teardown removes it too.

ns_names=()
ns_work=${ns_work:-}

# ns_add NAME [noipv6]: a namespace with its loopback up; with noipv6, no IPv6
# on any of its links (no neighbour discovery or multicast reports among the
# test's datagrams). Status 77 where no namespace can be made here.
ns_add() {
    local name=$1
    ns_names+=("$name")
    ip netns add "$name" || return 77
    if [[ ${2:-} == noipv6 ]]; then
        ip netns exec "$name" sysctl -q -w net.ipv6.conf.all.disable_ipv6=1 \
            net.ipv6.conf.default.disable_ipv6=1 || return 1
    fi
    ip -n "$name" link set lo up
}

# ns_known NAME LINK ADDRESS MAC: ADDRESS known for good behind LINK, so that no
# neighbour discovery comes among the datagrams measured.
ns_known() {
    ip -n "$1" neigh replace "$3" lladdr "$4" dev "$2" nud permanent
}

# ns_delay NAME TAP_IN TAP_OUT MS: TAP_IN — vde hub — wirefilter — TAP_OUT in
# namespace NAME (the taps made already), every frame held MS each way. The
# switch and the filter get the processor at once when a frame comes, even
# while the tests keep the processors busy.
ns_delay() {
    local name=$1 tap_in=$2 tap_out=$3 delay=$4
    local sock=$ns_work/switch-$tap_in
    ip netns exec "$name" nice -n -10 vde_switch --daemon --hub --tap "$tap_in" --sock "$sock" \
        --pidfile "$sock.pid" </dev/null >"$sock.log" 2>&1 || return 1
    local tries=0
    until [[ -S $sock/ctl ]] || ((tries++ > 50)); do sleep 0.1; done
    # wirefilter ends when its input does: a sleep keeps it open.
    ip netns exec "$name" setsid -f sh -c \
        "sleep infinity | nice -n -10 wirefilter -v $sock:tap://$tap_out -d $delay" \
        </dev/null >"$ns_work/wirefilter-$tap_out.log" 2>&1
}

# Ends whatever runs in the namespaces (SIGTERM, then SIGKILL), removes them
# and ns_work.
ns_teardown() {
    local ns pid
    for ns in "${ns_names[@]}"; do
        for pid in $(ip netns pids "$ns" 2>/dev/null); do kill "$pid" 2>/dev/null; done
    done
    sleep 0.2
    for ns in "${ns_names[@]}"; do
        for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
        ip netns del "$ns" 2>/dev/null
    done
    ns_names=()
    [[ -n $ns_work ]] && rm -rf "$ns_work"
    return 0
}
