"""A window with one focused text field: each line typed into it (ended by
Enter) is appended to the file named by the first argument. The wedge test
types into it under Xvfb."""
import sys
import tkinter

out = sys.argv[1]
root = tkinter.Tk()
root.title("wedge target")
field = tkinter.Entry(root, width=40)
field.pack()


def enter(_event):
    with open(out, "a") as f:
        f.write(field.get() + "\n")
    field.delete(0, "end")


def ready():
    root.focus_force()
    field.focus_set()
    with open(out + ".ready", "w") as f:
        f.write("ready\n")


field.bind("<Return>", enter)
root.after(300, ready)
root.mainloop()
