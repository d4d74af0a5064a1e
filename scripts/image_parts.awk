# Reads a GNU ld map and prints, for each part of the image it lists, the bytes it put in:
#   PART BYTES
# PART is "ours" (the project's own objects and its resources), "imports" (the import stubs
# and tables of the system DLLs) or "runtime" (the toolchain's start-up, C runtime and
# support code, linked statically). Sections left out by --gc-sections and .bss, which takes
# no room in the file, don't count.
function hex(text,   i, n) {
  n = 0
  text = tolower(substr(text, 3))
  for (i = 1; i <= length(text); i++)
    n = n * 16 + index("0123456789abcdef", substr(text, i, 1)) - 1
  return n
}
/^Linker script and memory map/ { in_map = 1; next }
!in_map { next }
/^[^ ]/ { output_section = $1 }
# A long input section name stands alone on its line, and its address, size and file follow.
/^ \.[^ ]+ *$/ { name_alone = 1; next }
{
  if (name_alone && $1 ~ /^0x/ && $2 ~ /^0x/ && NF >= 3) { size = hex($2); file = $3 }
  else if ($1 ~ /^\./ && $2 ~ /^0x/ && $3 ~ /^0x/ && NF >= 4) { size = hex($3); file = $4 }
  else { name_alone = 0; next }
  name_alone = 0
  if (size == 0 || output_section == ".bss" || output_section ~ /^\.debug/) next
  if (file !~ /^\//) part = "ours"
  else if (file ~ /\((lib[a-z0-9_]+s[0-9]+|[a-z0-9_]+_?[ht])\.o\)$/) part = "imports"
  else part = "runtime"
  bytes[part] += size
}
END { for (part in bytes) print part, bytes[part] }
