# Sourced first by every sample hook. The runner passes no PATH, so the environment is
# captured through absolute paths before PATH is set (less the PWD the shell adds);
# hook_record appends one JSON line to /var/log/korvel/hooks.jsonl under flock.
# Everything stays inside the node's own mounts.
_hook_env=$(/usr/bin/env -0 | /usr/bin/jq -Rsc \
  'split("\u0000") | map(select(length > 0) | capture("^(?<key>[^=]*)=(?<value>.*)$"; "s")) | from_entries | del(.PWD)')
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH
. /usr/share/korvel/lib/node.env
case "$0" in
  */cluster-wide/*) HOOK_NAME="cluster-wide/${0##*/}" ;;
  *) HOOK_NAME="${0##*/}" ;;
esac
if [ $# -eq 0 ]; then
  _hook_args='[]'
else
  _hook_args=$(printf '%s\0' "$@" | jq -Rsc 'split("\u0000") | .[:-1]')
fi

# hook_record [OUT]: OUT is what the hook printed on its standard output, if anything.
hook_record() {
  _line=$(jq -nc --arg hook "$HOOK_NAME" --argjson node "$NODE_INDEX" \
    --argjson t "$(date +%s.%N)" --argjson pid $$ --argjson args "$_hook_args" \
    --argjson env "$_hook_env" --arg out "${1-}" \
    '{hook: $hook, node: $node, t: $t, pid: $pid, args: $args, env: $env}
     + (if $out == "" then {} else {out: $out} end)')
  (
    flock 9
    printf '%s\n' "$_line" >&9
  ) 9>>/var/log/korvel/hooks.jsonl
}

# The time "relocate" and "unregister" take, like a real resource move.
hook_delay() { sleep "${HOOK_DELAY:-0.2}"; }
