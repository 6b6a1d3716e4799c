# How much of a WAV file's audio reached the section: the bytes the engine published are
# compared with the file (past the device's 5 ms start fade they must be the file's own), next
# to the bytes the engine received from the host (its playback URB log).
#   compare.py FILE.wav SECTION_BYTES URB_LOG.csv
import csv, sys, wave

w = wave.open(sys.argv[1])
rate = w.getframerate()
audio = w.readframes(w.getnframes())
got = open(sys.argv[2], 'rb').read()
received = sum(int(r['bytes']) for r in csv.DictReader(open(sys.argv[3])))
fade = rate // 200 * 6
same = fade
while same < min(len(audio), len(got)) and got[same] == audio[same]:
    same += 1
print(f'   played {len(audio)} bytes; the host sent {received}; {len(got)} reached the section, '
      f'{same} of them the file\'s own from its start (the host never sent {len(audio) - received}, '
      f'the engine lost {received - len(got)})')
sys.exit(0 if len(got) == received and same == len(got) else 1)
