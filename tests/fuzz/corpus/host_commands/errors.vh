read DI &
read CN &
cancel
read AI 0 4 &
abort
stats reset
close
read DI
open
monitor 2
write DO 16 on
write AO 0 4096
! read XX
wait
info
