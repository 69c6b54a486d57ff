# Sourced by the test scripts. The service's port 35561 lies in Linux's
# ephemeral range (32768-60999): a client socket of a test that runs beside
# a service test can be given it for a while, and the service then rightly
# says that its port is taken. The package reserves the port for good; a test
# run reserves it while it runs, where it may (as root), and gives it back.
krv_reserved_ports=/proc/sys/net/ipv4/ip_local_reserved_ports
krv_ports_before=

krv_reserve_port() {
    [ -w "$krv_reserved_ports" ] || return 0
    local current
    current=$(cat "$krv_reserved_ports" 2>/dev/null) || return 0
    case ",$current," in *,35561,*) return 0 ;; esac
    echo "${current:+$current,}35561" 2>/dev/null >"$krv_reserved_ports" || return 0
    krv_ports_before="list:$current"
}

# The reserved ports as they were before the run.
krv_release_port() {
    [ -n "$krv_ports_before" ] || return 0
    echo "${krv_ports_before#list:}" >"$krv_reserved_ports" || true
    krv_ports_before=
}
