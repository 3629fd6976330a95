#!/usr/bin/env bash
# The plugin may call only the broker's plugin interface (mosquitto_broker.h, mosquitto_plugin.h).
# Some brokers also export the client library's functions (mosquitto_strerror, ...) and some do not:
# a plugin that calls one loads on the first and not on the second.
# usage: plugin_symbols_test.sh PLUGIN INCLUDE_DIR
set -euo pipefail
plugin=$1 include=$2
status=0
for symbol in $(nm -D --undefined-only "$plugin" | awk '$2 ~ /^mosquitto_/ { print $2 }'); do
  if ! grep -Eqs "\\b$symbol[[:space:]]*\\(" "$include/mosquitto_broker.h" "$include/mosquitto_plugin.h"; then
    echo "$plugin calls $symbol, which is not in the broker's plugin interface"
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "every mosquitto_ function the plugin calls is in the broker's plugin interface"
exit "$status"
