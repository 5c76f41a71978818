// placeholder: the stub runtime lands here
