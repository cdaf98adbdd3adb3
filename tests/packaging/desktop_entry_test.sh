#!/usr/bin/env bash
# The menu entry speaks every language the program does: GenericName, Comment and Keywords for each
# locale file (br is Brazilian Portuguese, zh simplified Chinese; en is the untranslated value).
#   desktop_entry_test.sh SOURCE_DIR
set -euo pipefail
entry=$1/packaging/velloran.desktop
status=0
for file in "$1"/src/core/i18n/locales/*.json; do
    code=$(basename "$file" .json)
    case $code in
        en) suffix= ;;
        br) suffix='[pt_BR]' ;;
        zh) suffix='[zh_CN]' ;;
        *) suffix="[$code]" ;;
    esac
    for key in GenericName Comment Keywords; do
        if ! grep -qF "$key$suffix=" "$entry"; then
            echo "$code: no $key$suffix" >&2
            status=1
        fi
    done
done
exit $status
