watch DI every 10 for 50
watch AO 0 2 every 5 for 20 csv out.csv
sleep 100
monitor 0
read DO
quit
read DI
