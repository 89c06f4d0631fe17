# A walk through every data type of the ACL-812PG on the virtual card.
info
monitor 0
# digital inputs: the card's fixed pattern
read DI
# digital outputs: one bit a write, then the whole word
write DO 0 on
write DO 3 on
write DO 15 on
write DO 3 off
read DO
# analog outputs (0..4095 gives 0..5 V); AI2 is wired to D/A 0
write AO 0 2048
write AO 1 4095
read AO 0 2
# analog inputs, four channels with their gains
read AI 0 4
# the counter counts down at 1 kHz from the loaded value
write CN 0 30000
read CN
sleep 250
read CN
# digital inputs cannot be written: the driver refuses, as expected
! write DI 0 1
# trace everything but reads, and sample two inputs a few times
monitor 1
watch AI 0 2 every 100 for 300
monitor off
stats
