# Follows the in ring of a bridge section from outside and keeps every byte the engine
# publishes, until the time is up or SIGINT; then writes them to a file.
#   follow_ring.py SECTION_FILE OUT SECONDS
import mmap, os, struct, sys, time

IN_RING_HEADER = 128  # writePos of the in ring; the section header's capacity at 24, data offset at 32

path, out, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
m = mmap.mmap(os.open(path, os.O_RDONLY), 0, prot=mmap.PROT_READ)
cap = struct.unpack_from('<I', m, 24)[0]
data_at = struct.unpack_from('<I', m, 32)[0]
last = start = struct.unpack_from('<Q', m, IN_RING_HEADER)[0]
data = bytearray()
try:
    end = time.time() + seconds
    while time.time() < end:
        w = struct.unpack_from('<Q', m, IN_RING_HEADER)[0]
        if w > last:
            n = w - last
            if n > cap:
                print(f'fell behind: {n - cap} bytes lost to the follower', file=sys.stderr)
                last, n = w - cap, cap
            p = last % cap
            first = min(n, cap - p)
            data += m[data_at + p:data_at + p + first]
            if n > first:
                data += m[data_at:data_at + n - first]
            last = w
        time.sleep(0.002)
except KeyboardInterrupt:
    pass
open(out, 'wb').write(data)
print('published', last - start)
