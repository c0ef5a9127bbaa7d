"""Reads AddressSanitizer/UBSan logs and fails on findings in velder's code.

Every error report (heap overflow, use after free, UB, a failure of the
sanitizer runtime itself) fails the run. A leak
report fails it when the frame that called the allocator lies in one of
velder's own shared objects: CPython keeps much memory until exit on purpose,
and Python-object leaks of ours are caught by the refcount tests instead.
"""

import re
import sys
from pathlib import Path

# A frame is ours when the symbolizer puts it in one of our sources (native/,
# tests/native/, tools/native/, the installed public headers) or, unsymbolized, in one of our
# shared objects.
ROOT = Path(__file__).resolve().parent.parent
OURS = re.compile(r"(tidewire|spsc_queue|watchpost|libquillet|_velder_\w+)[^/\s]*\.so|"
                  + "|".join(re.escape(str(ROOT / d) + "/") for d in ("native", "tests/native", "tools/native"))
                  + r"|/velder/include/velder/")
# Reports that fail the run wherever they come from: memory errors, undefined
# behaviour, and the sanitizer runtime itself giving up (a CHECK failure or a
# deadly signal), which means the run proved nothing.
FATAL = re.compile(r"ERROR: AddressSanitizer|runtime error:|AddressSanitizer: CHECK failed|"
                   r"AddressSanitizer:DEADLYSIGNAL|ERROR: UndefinedBehaviorSanitizer")
ALLOC = re.compile(r"in (malloc|calloc|realloc|operator new|operator new\[\]|aligned_alloc|posix_memalign|__interceptor_\w+|_Znwm|_Znam)\b")


def main(logdir):
    failures = []
    leaks = 0
    for log in sorted(Path(logdir).glob("*")):
        text = log.read_text(errors="replace")
        for block in re.split(r"\n(?=(?:Direct|Indirect) leak of )", text):
            if block.lstrip().startswith(("Direct leak", "Indirect leak")):
                frames = [l for l in block.splitlines() if re.match(r"\s+#\d+ ", l)]
                callers = [f for f in frames if not ALLOC.search(f)]
                if callers and OURS.search(callers[0]):
                    leaks += 1
                    failures.append("%s:\n%s" % (log.name, block.strip()[:4000]))
            elif FATAL.search(block):
                failures.append("%s:\n%s" % (log.name, block.strip()[:4000]))
    for f in failures:
        print(f, file=sys.stderr)
    print("sanitizer logs: %d finding(s) (%d leak report(s) in velder code)" % (len(failures), leaks))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
