# shellcheck shell=bash
# The kernel symbols a module image may stay linked against: kfree (the
# anchor of every name lookup) and the helpers the compiler itself calls.
# Everything else is reached by name at load. The installer's link check and
# the image check both take the list from here.
#
# allowed_undefined_regex [test] [unlinked]: one extended regular expression
# of the allowed names; "test" adds the test artefact's parameter parsers,
# "unlinked" the symbol that modpost defines only in the final link, "kasan"
# the sanitizer runtime of the debug kernel (its test artefact only).
allowed_undefined_regex() {
    local kinds=" $* " names=
    while read -r name kind; do
        [ -n "$name" ] || continue
        [ "$kind" = every ] || [[ $kinds == *" $kind "* ]] || continue
        names="$names${names:+|}$name"
    done <<'LIST'
kfree                               every
memcpy                              every
memset                              every
memmove                             every
__stack_chk_fail                    every
__x86_return_thunk                  every
__x86_indirect_thunk_[a-z0-9]+      every
__x86_indirect_call_thunk_[a-z0-9]+ every
__x86_indirect_jump_thunk_[a-z0-9]+ every
param_ops_int                       test
param_ops_charp                     test
__this_module                       unlinked
__asan_[a-z0-9_]+                   kasan
__kasan_[a-z0-9_]+                  kasan
__ubsan_handle_[a-z0-9_]+           kasan
LIST
    printf '^(%s)$\n' "$names"
}
