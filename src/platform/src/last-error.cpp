// placeholder: the last error lands here
