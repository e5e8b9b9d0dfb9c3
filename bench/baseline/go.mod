module vaskel.local/baseline

go 1.19
