selftest
watch DI every 10 for 30 plot x.png
! serve 1502
read AI 0 2
